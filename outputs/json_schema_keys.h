#pragma once

#include <string>
#include <vector>

namespace sylvara {

/// Which members of the document json_schema.h names.
enum class JsonMembers {
  kWritten,  // every member the writer can write, under any option
  kRead,     // those that sylvara pool reads back into figures
};

/// The paths of the members `which`, each once, in the description's order: "sectionA",
/// "sectionA.heterogeneity.between.Q"; an array's elements as "[]" ("studies[].species"); the
/// members of sectionE.perTree's elements as "sectionE.perTree[].tree".
std::vector<std::string> jsonMemberPaths(JsonMembers which);

/// The names of the members of the object at `path` ("" for the document) that pool reads.
std::vector<std::string> jsonMembersRead(const std::string& path);

}  // namespace sylvara
