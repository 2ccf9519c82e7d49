#include "outputs/csv_report.h"

#include "outputs/csv_columns.h"
#include "outputs/csv_sections.h"
#include "outputs/sample_csv.h"
#include "outputs/section_d_csv.h"

namespace sylvara {

void writeCsvReport(std::ostream& out, const RunResults& r) {
  CsvContext context;
  if (r.sample) {
    context.columns = kColumnCount;
  }
  writeCsvHeader(out, context.columns);
  writeCsvSection(out, context, "A", r.traditional);
  if (r.sectionAEgger && r.sectionAFailSafe) {
    writeSectionABiasCsv(out, context, *r.sectionAEgger, *r.sectionAFailSafe);
  }
  writeCsvSection(out, context, "B", r.phylogenetic);
  writeCsvModelRows(out, context, "traditional", r.comparison.traditional,
                    r.traditional.summary.studyCount);
  writeCsvModelRows(out, context, "phylogenetic", r.comparison.phylogenetic,
                    r.phylogenetic.summary.studyCount);
  if (r.multilevel) {
    writeSectionDCsv(out, context, *r.multilevel);
    writeSectionDExtrasCsv(out, context, *r.multilevel,
                           r.multilevelBias ? &*r.multilevelBias : nullptr,
                           r.leaveOneOut ? &*r.leaveOneOut : nullptr);
    if (r.allSubsets) {
      writeSectionDSubsetsCsv(out, context, *r.allSubsets);
    }
  }
  if (r.sample) {
    writeCsvSectionE(out, *r.sample);
  }
}

}  // namespace sylvara
