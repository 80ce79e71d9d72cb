#include <quorvane/line/line_push.h>
#include <quorvane/station/json_line.h>

#include <fstream>
#include <system_error>

namespace Quorvane::Line {

namespace {

using Json = nlohmann::json;

ChainHead headOf(const Json& answer) {
    ChainHead head;
    if (answer.is_object() && answer.contains("head") && answer["head"].is_object()) {
        head.sequence = answer["head"].value("sequence", std::uint64_t{0});
        head.digest = answer["head"].value("digest", head.digest);
    } else if (answer.is_object() && answer.contains("sequence")) {
        head.sequence = answer.value("sequence", std::uint64_t{0});
        head.digest = answer.value("digest", head.digest);
    }
    return head;
}

std::string reasonOf(const LineAnswer& answer) {
    const Json body = Json::parse(answer.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
        return body["error"].get<std::string>();
    }
    return "status " + std::to_string(answer.status);
}

ChainHead askHead(LineClient& client, const std::string& station, const std::string& chain) {
    const LineAnswer answer =
        client.get(std::string(HeadPath) + "?station=" + percentEncoded(station) + "&chain=" + percentEncoded(chain));
    if (answer.status != 200) {
        throw LineRefused(answer.status,
                          "The line at " + client.url() + " did not give the chain's head: " + reasonOf(answer));
    }
    return headOf(Json::parse(answer.body, nullptr, false));
}

} // namespace

std::vector<Json> readReportRecords(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Cannot read the report " + file.string() + ": " +
                                 std::error_code(errno, std::generic_category()).message());
    }
    std::vector<Json> records;
    for (std::string line; std::getline(in, line);) {
        Json record = Json::parse(line, nullptr, false);
        if (record.is_object() && record.contains("digest") && record.contains("sequence")) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

std::string chainOf(const std::vector<Json>& records) {
    return records.empty() ? std::string() : records.front().value("digest", std::string());
}

std::string uploadBody(const std::string& station, const std::string& chain, const std::vector<Json>& records,
                       std::size_t from, std::size_t count) {
    Json body = {{"station", station}, {"chain", chain}, {"records", Json::array()}};
    for (std::size_t i = from; i < from + count && i < records.size(); ++i) {
        body["records"].push_back(records[i]);
    }
    return Station::jsonLine(body);
}

PushResult pushRecords(LineClient& client, const StationKey& key, const std::string& chain,
                       const std::vector<Json>& records, std::optional<ChainHead> known) {
    PushResult result;
    if (records.empty()) {
        return result;
    }
    ChainHead head = known ? *known : askHead(client, key.station(), chain);
    bool askedAgain = false;
    for (;;) {
        // The records after the head the service has, by their place in the report.
        std::size_t from = 0;
        while (from < records.size() && records[from].value("sequence", std::uint64_t{0}) <= head.sequence) {
            ++from;
        }
        if (from > 0 && records[from - 1].value("digest", std::string()) != head.digest) {
            throw LineRefused(409, "The line holds another record at sequence " + std::to_string(head.sequence) +
                                       " of this report's chain than the report does");
        }
        if (from == 0 && records.front().value("sequence", std::uint64_t{0}) != head.sequence + 1) {
            throw LineRefused(409, "The line holds this report's chain up to sequence " +
                                       std::to_string(head.sequence) + ", before the records sent");
        }
        if (from == records.size()) {
            result.head = head;
            return result;
        }
        const std::size_t count = std::min(UploadBatch, records.size() - from);
        const std::string body = uploadBody(key.station(), chain, records, from, count);
        const LineAnswer answer = client.post(RecordsPath, body, key.sign(body));
        const Json reply = Json::parse(answer.body, nullptr, false);
        if (answer.status == 409 && !askedAgain) {
            // Another upload got there first (or an answer was lost): go on from its head.
            askedAgain = true;
            head = headOf(reply);
            continue;
        }
        if (answer.status != 200) {
            throw LineRefused(answer.status, "The line at " + client.url() + " refused the upload (status " +
                                                 std::to_string(answer.status) + "): " + reasonOf(answer));
        }
        askedAgain = false;
        result.sent += reply.value("stored", std::size_t{0});
        result.duplicates += reply.value("duplicates", std::size_t{0});
        head = headOf(reply);
    }
}

} // namespace Quorvane::Line
