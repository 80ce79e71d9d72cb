// What stations and the line service say to each other over HTTP, in one place for both sides.
//
// POST /api/v1/records, body {"station": NAME, "chain": FIRST, "records": [RECORD, …]}: records
// of one chain (one report of the station, named by its first record's digest) in their order,
// as the report holds them. The header Quorvane-Signature carries the station key's Ed25519
// signature of the body's exact bytes (of their SHA-256 digest). Answers (JSON): 200 {"stored": N, "duplicates": N,
// "head"}, 400 a body that is no upload, 401 a signature that does not check, 403 an unknown station, 409 a record that
// does not follow the chain ({"head"} the service has), 413 a body too large, 422 a record whose digest is wrong or
// that is not the station's, 503 the database cannot take it now. A refused upload stores nothing.
//
// POST /api/v1/heartbeat, body {"station": NAME, "time": T}, signed as an upload: the station
// runs (sent every HeartbeatEvery while it does). 200, or 401/403 as an upload.
//
// GET /api/v1/history?serial=S, /api/v1/yield?by=G&since=T&until=T, /api/v1/pareto?since=&until=,
// /api/v1/stations: the views (line_views.h), as `quorvane line … --json` prints them.
//
// GET /api/v1/head?station=NAME&chain=FIRST: {"sequence": N, "digest": D}, the last record of the
// chain the service holds (sequence 0 and 64 zeros: none).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Quorvane::Line {

inline constexpr const char* RecordsPath = "/api/v1/records";
inline constexpr const char* HeadPath = "/api/v1/head";
inline constexpr const char* HeartbeatPath = "/api/v1/heartbeat";
inline constexpr const char* SignatureHeader = "Quorvane-Signature";

// The largest upload the service reads; a station sends at most UploadBatch records at once.
inline constexpr std::size_t LargestUpload = 16 * 1024 * 1024;
inline constexpr std::size_t UploadBatch = 256;

inline constexpr std::chrono::seconds HeartbeatEvery{5};

// The last record of a chain that the service holds.
struct ChainHead {
    std::uint64_t sequence = 0;
    std::string digest = std::string(64, '0');
};

} // namespace Quorvane::Line
