// The schema of the programs' JSON Lines output (docs/json-output.md) as
// data, and a checker of a run's output against it: every line one JSON
// object, every field named by the schema with its type, no field the
// schema does not name, items first and one summary last.
#ifndef QRW_TESTING_JSON_SCHEMA_H_
#define QRW_TESTING_JSON_SCHEMA_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qrw::testing {

// The lines of `out`, each parsed as JSON (a line that is not gives a
// discarded value, which SchemaProblems reports).
std::vector<nlohmann::json> JsonLines(const std::string& out);

// What is wrong with `out`, the standard output of a run of `program`
// ("qrw_validate", "qrw_list", "qrw_upload", "qrw_download") with --json,
// against the schema: one text per problem, empty when it conforms.
std::vector<std::string> SchemaProblems(const std::string& program, const std::string& out);

}  // namespace qrw::testing

#endif  // QRW_TESTING_JSON_SCHEMA_H_
