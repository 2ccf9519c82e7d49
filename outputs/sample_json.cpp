#include "outputs/sample_json.h"

#include <sstream>

#include "outputs/json_schema.h"
#include "outputs/json_schema_writer.h"
#include "outputs/json_writer.h"
#include "outputs/sha256.h"

namespace sylvara {

namespace {

// The elements of sectionE.perTree stand three levels deep: document, sectionE, perTree.
constexpr std::size_t kEntryDepth = 3;

}  // namespace

std::string renderTreeEntry(const TreeOutcome& outcome) {
  std::ostringstream text;
  JsonWriter w(text, kEntryDepth);
  JsonSchemaWriter io(w);
  w.beginObject();
  json_schema::treeEntryMembers(io, outcome);
  w.endObject();
  return text.str();
}

void writePooledJson(std::ostream& out, const RunResults& r) {
  Sha256Buffer digest(out.rdbuf());
  std::ostream digested(&digest);
  JsonWriter w(digested);
  JsonSchemaWriter io(w, &digest);
  w.beginObject();
  for (const auto& [name, text] : r.sample->leadingMembers) {
    w.key(name);
    w.verbatim(text);
  }
  io.object("sectionE", json_schema::Layout::kBlock,
            [&](JsonSchemaWriter& o) { json_schema::sectionEMembers(o, *r.sample); });
  io.digest("checksum", r.sample);
  w.endObject();
  w.finish();
  if (!digested) {
    out.setstate(std::ios::badbit);
  }
}

}  // namespace sylvara
