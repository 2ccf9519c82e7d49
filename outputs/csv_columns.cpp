#include "outputs/csv_columns.h"

namespace sylvara {

CsvRow csvReportRow(const CsvContext& context, const char* section, const char* model,
                    const char* block, const std::string& group) {
  CsvRow row(context.columns);
  row.text(kSection, section).text(kModel, model).text(kBlock, block).text(kGroup, group);
  row.text(kTree, context.tree);
  return row;
}

void writeCsvHeader(std::ostream& out, std::size_t columns) {
  CsvRow header(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    header.text(c, kCsvHeader[c]);
  }
  header.write(out);
}

}  // namespace sylvara
