#include "outputs/json_report.h"

#include <ostream>

#include "outputs/json_schema.h"
#include "outputs/json_schema_writer.h"
#include "outputs/json_writer.h"
#include "outputs/sha256.h"

namespace sylvara {

void writeJsonSection(JsonWriter& w, const AnalysisResult& a) {
  JsonSchemaWriter io(w);
  w.beginObject();
  json_schema::sectionMembers(io, a);
  w.endObject();
}

void writeJsonReport(std::ostream& out, const RunResults& r) {
  Sha256Buffer digest(out.rdbuf());
  std::ostream digested(&digest);
  JsonWriter w(digested);
  JsonSchemaWriter io(w, &digest);
  w.beginObject();
  json_schema::documentMembers(io, r);
  w.endObject();
  w.finish();
  if (!digested) {
    out.setstate(std::ios::badbit);
  }
}

}  // namespace sylvara
