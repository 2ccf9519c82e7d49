#include "outputs/json_report.h"

#include "outputs/json_schema.h"
#include "outputs/json_schema_writer.h"
#include "outputs/json_writer.h"

namespace sylvara {

void writeJsonSection(JsonWriter& w, const AnalysisResult& a) {
  JsonSchemaWriter io(w);
  w.beginObject();
  json_schema::sectionMembers(io, a);
  w.endObject();
}

void writeJsonReport(std::ostream& out, const RunResults& r) {
  JsonWriter w(out);
  JsonSchemaWriter io(w);
  w.beginObject();
  json_schema::documentMembers(io, r);
  w.endObject();
  w.finish();
}

}  // namespace sylvara
