#include "outputs/sample_json.h"

#include <sstream>

#include "outputs/json_report.h"
#include "outputs/json_writer.h"
#include "outputs/section_d_json.h"

namespace sylvara {

namespace {

// The elements of sectionE.perTree stand three levels deep: document, sectionE, perTree.
constexpr std::size_t kEntryDepth = 3;

// RUBIN, its label under `labelKey` ("group", "name") when it has one.
void writeRubin(JsonWriter& w, const RubinRow& row, bool labelled, const char* labelKey = "group") {
  const RubinPooled& r = row.rubin;
  w.beginObject();
  if (labelled) {
    w.key(labelKey);
    w.string(row.label);
  }
  w.key("mean");
  w.number(r.mean);
  w.key("withinVariance");
  w.number(r.withinVariance);
  w.key("betweenVariance");
  w.number(r.betweenVariance);
  w.key("totalVariance");
  w.number(r.totalVariance);
  w.key("df");
  w.number(r.df);
  w.key("riv");
  w.number(r.riv);
  w.key("fmi");
  w.number(r.fmi);
  w.key("lower");
  w.number(r.lower);
  w.key("upper");
  w.number(r.upper);
  w.endObject();
}

void writeRubinBlock(JsonWriter& w, const RubinRow& all, const std::vector<RubinRow>& groups) {
  w.beginObject();
  w.key("all");
  writeRubin(w, all, false);
  w.key("groups");
  w.beginArray();
  for (const RubinRow& row : groups) {
    writeRubin(w, row, true);
  }
  w.endArray();
  w.endObject();
}

void writeSpreadMembers(JsonWriter& w, const Spread& s) {
  w.key("mean");
  w.number(s.mean);
  w.key("median");
  w.number(s.median);
  w.key("lower");
  w.number(s.lower);
  w.key("upper");
  w.number(s.upper);
}

void writeSpread(JsonWriter& w, const Spread& s) {
  w.beginObject();
  writeSpreadMembers(w, s);
  w.endObject();
}

void writeComparison(JsonWriter& w, const ModelComparison& c) {
  w.beginObject();
  w.key("traditional");
  writeJsonModelFit(w, c.traditional);
  w.key("phylogenetic");
  writeJsonModelFit(w, c.phylogenetic);
  w.endObject();
}

void writePooled(JsonWriter& w, const PooledSample& p) {
  w.beginObject();
  w.key("sectionB");
  w.beginObject();
  w.key("fixed");
  writeRubinBlock(w, p.fixedAll, p.fixedGroups);
  w.key("random");
  writeRubinBlock(w, p.randomAll, p.randomGroups);
  w.key("heterogeneity");
  w.beginObject();
  w.key("between");
  writeSpread(w, p.between);
  w.key("within");
  writeSpread(w, p.within);
  w.key("groups");
  w.beginArray();
  for (const SpreadRow& g : p.groups) {
    w.beginObject();
    w.key("group");
    w.string(g.label);
    writeSpreadMembers(w, g.spread);
    w.endObject();
  }
  w.endArray();
  w.key("total");
  writeSpread(w, p.total);
  w.key("randomBetween");
  writeSpread(w, p.randomBetween);
  w.endObject();
  w.endObject();

  w.key("sectionC");
  w.beginObject();
  w.key("phylogenetic");
  w.beginObject();
  w.key("aicFixed");
  writeSpread(w, p.aicFixed);
  w.key("aicRandom");
  writeSpread(w, p.aicRandom);
  w.key("devianceFixed");
  writeSpread(w, p.devianceFixed);
  w.key("devianceRandom");
  writeSpread(w, p.devianceRandom);
  w.endObject();
  w.endObject();

  if (p.multilevel) {
    w.key("sectionD");
    w.beginObject();
    w.key("coefficients");
    w.beginArray();
    for (const CoefficientRow& c : p.coefficients) {
      writeRubin(w, RubinRow{c.name, static_cast<int>(c.effects), c.rubin}, true, "name");
    }
    w.endArray();
    w.key("varianceComponents");
    w.beginArray();
    for (const SpreadRow& c : p.components) {
      w.beginObject();
      w.key("level");
      w.string(c.label);
      writeSpreadMembers(w, c.spread);
      w.endObject();
    }
    w.endArray();
    w.key("fit");
    w.beginObject();
    w.key("AIC");
    writeSpread(w, p.multilevelAic);
    w.key("deviance");
    writeSpread(w, p.multilevelDeviance);
    w.key("QE");
    writeSpread(w, p.multilevelQe);
    w.endObject();
    w.endObject();
  }
  w.endObject();
}

}  // namespace

std::string renderTreeEntry(const TreeOutcome& outcome) {
  std::ostringstream text;
  JsonWriter w(text, kEntryDepth);
  w.beginObject();
  w.key("tree");
  w.integer(static_cast<long long>(outcome.tree));
  w.key("sectionB");
  writeJsonSection(w, outcome.phylogenetic);
  w.key("sectionC");
  writeComparison(w, outcome.comparison);
  if (outcome.multilevel) {
    w.key("sectionD");
    // The entry's members stand one level below the entry itself.
    w.verbatim(sectionDJson(*outcome.multilevel, static_cast<int>(kEntryDepth) + 1));
  }
  w.endObject();
  return text.str();
}

void writePooledJson(std::ostream& out, const RunResults& r) {
  JsonWriter w(out);
  w.beginObject();
  for (const auto& [name, text] : r.sample->leadingMembers) {
    w.key(name);
    w.verbatim(text);
  }
  writeJsonSectionE(w, *r.sample);
  w.endObject();
  w.finish();
}

void writeJsonSectionE(JsonWriter& w, const SampleResults& sample) {
  w.key("sectionE");
  w.beginObject();
  w.key("trees");
  w.integer(static_cast<long long>(sample.pooled.trees));
  w.key("analysis");
  w.beginObject();
  w.key("dense");
  w.boolean(sample.settings.dense);
  w.key("multilevel");
  w.boolean(sample.settings.multilevel);
  w.endObject();
  w.key("perTree");
  w.beginArray();
  if (sample.jsonEntries) {
    sample.jsonEntries->forEach([&w](std::string_view entry) { w.verbatim(entry); });
  }
  w.endArray();
  w.key("pooled");
  writePooled(w, sample.pooled);
  w.endObject();
}

}  // namespace sylvara
