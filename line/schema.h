// The line's one schema, for both engines: numbered migrations, each applied once, in order, and
// noted in `schema_version`.
#pragma once

#include <quorvane/line/database.h>

namespace Quorvane::Line {

// The newest schema this program knows.
int latestSchemaVersion();

// The version the database is at (0: none of the line's tables yet).
int schemaVersionOf(Database& database);

// Brings the database to the latest schema, each migration in a transaction of its own (two
// services starting at once apply each once). Raises DatabaseError when the database's schema is
// newer than this program's ("… is at schema version N; this quorvane knows up to M: use a newer
// one"), leaving the database as it was.
void migrate(Database& database);

} // namespace Quorvane::Line
