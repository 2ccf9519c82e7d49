#include "outputs/json_report.h"

#include <cassert>
#include <cmath>
#include <optional>
#include <vector>

#include "outputs/format/number_text.h"
#include "outputs/format/utf8_text.h"
#include "outputs/heterogeneity_shares.h"
#include "outputs/json_writer.h"
#include "outputs/sample_json.h"
#include "outputs/section_d_bias_tables.h"
#include "outputs/section_d_json.h"

namespace sylvara {

namespace {

// Members "Q", "df", "p", "I2", "H2" of one heterogeneity test; I² and H² are null unless df > 0.
void writeTestMembers(JsonWriter& w, const ChiSquareTest& t) {
  w.key("Q");
  w.number(t.q);
  w.key("df");
  w.integer(t.df);
  w.key("p");
  w.optionalNumber(t.p);
  const std::optional<HeterogeneityShares> shares = heterogeneityShares(t);
  w.key("I2");
  w.optionalNumber(shares ? std::optional<double>(shares->i2) : std::nullopt);
  w.key("H2");
  w.optionalNumber(shares ? std::optional<double>(shares->h2) : std::nullopt);
}

void writeTest(JsonWriter& w, const ChiSquareTest& t) {
  w.beginObject();
  writeTestMembers(w, t);
  w.endObject();
}

void writeOptionalTest(JsonWriter& w, const std::optional<ChiSquareTest>& t) {
  if (t) {
    writeTest(w, *t);
  } else {
    w.null();
  }
}

void writePooled(JsonWriter& w, const PooledRow& row, bool withGroup) {
  w.beginObject();
  if (withGroup) {
    w.key("group");
    w.string(row.label);
  }
  w.key("k");
  w.integer(row.count);
  w.key("mean");
  w.number(row.estimate.mean);
  w.key("variance");
  w.number(row.estimate.variance);
  w.key("lower");
  w.number(row.lower());
  w.key("upper");
  w.number(row.upper());
  w.key("zSquared");
  w.number(row.estimate.zSquared);
  w.key("df");
  w.integer(row.zTest.df);
  w.key("p");
  w.optionalNumber(row.zTest.p);
  w.endObject();
}

void writePooledBlock(JsonWriter& w, const PooledRow& all, const std::vector<PooledRow>& groups) {
  w.beginObject();
  w.key("all");
  writePooled(w, all, false);
  w.key("groups");
  w.beginArray();
  for (const PooledRow& row : groups) {
    writePooled(w, row, true);
  }
  w.endArray();
  w.endObject();
}

}  // namespace

void writeJsonSection(JsonWriter& w, const AnalysisResult& a) {
  w.beginObject();
  w.key("heterogeneity");
  w.beginObject();
  w.key("between");
  writeTest(w, a.between);
  w.key("within");
  writeTest(w, a.within);
  w.key("withinAdjusted");
  writeOptionalTest(w, a.withinAdjusted);
  w.key("polytomies");
  w.integer(a.polytomies);
  w.key("groups");
  w.beginArray();
  for (const GroupHeterogeneity& g : a.groups) {
    w.beginObject();
    w.key("group");
    w.string(g.label);
    w.key("k");
    w.integer(g.count);
    writeTestMembers(w, g.test);
    w.key("adjusted");
    writeOptionalTest(w, g.adjusted);
    w.key("polytomies");
    w.integer(g.polytomies);
    w.endObject();
  }
  w.endArray();
  w.key("total");
  writeTest(w, totalHeterogeneity(a));
  w.key("randomBetween");
  writeTest(w, a.betweenRandom);
  w.endObject();

  w.key("tau2");
  w.number(a.tau2);

  w.key("pooled");
  w.beginObject();
  w.key("fixed");
  writePooledBlock(w, a.fixedAll, a.fixedGroups);
  w.key("random");
  writePooledBlock(w, a.randomAll, a.randomGroups);
  w.endObject();

  w.key("fit");
  w.beginObject();
  w.key("studyCount");
  w.integer(a.summary.studyCount);
  w.key("qFixed");
  w.number(a.summary.qFixed);
  w.key("qRandom");
  w.number(a.summary.qRandom);
  w.key("logLikFixed");
  w.number(a.summary.logLikFixed);
  w.key("logLikRandom");
  w.number(a.summary.logLikRandom);
  w.endObject();

  w.key("polyLines");
  w.integer(a.polyLines);
  w.endObject();
}

void writeJsonModelFit(JsonWriter& w, const ModelFit& fit) {
  w.beginObject();
  w.key("aicFixed");
  w.number(fit.aicFixed);
  w.key("aicRandom");
  w.number(fit.aicRandom);
  w.key("devianceFixed");
  w.number(fit.devianceFixed);
  w.key("devianceRandom");
  w.number(fit.devianceRandom);
  w.endObject();
}

std::string jsonQuoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char32_t cp : decodeText(text)) {
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        } else {
          appendUtf8(out, cp);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string jsonNumber(double x) {
  if (!std::isfinite(x)) {
    return "null";
  }
  // The exponent form of the shortest text ("1e-05", "1e+300") is valid JSON as it stands.
  return shortestText(x);
}

void writeJsonReport(std::ostream& out, const RunResults& r) {
  JsonWriter w(out);
  w.beginObject();
  w.key("program");
  w.string("Sylvara");
  w.key("version");
  w.string(r.version);
  w.key("treeFile");
  w.string(r.treeFile);
  w.key("dataFile");
  w.string(r.dataFile);

  w.key("tree");
  w.beginObject();
  w.key("tips");
  w.integer(r.tree.tips);
  w.key("ultrametric");
  w.boolean(r.tree.ultrametric);
  w.key("polytomies");
  w.integer(r.tree.polytomies);
  w.endObject();

  w.key("studies");
  w.beginArray();
  for (const StudyRow& s : r.studies) {
    w.beginObject(true);
    w.key("species");
    w.string(s.species);
    w.key("effectSize");
    w.number(s.effectSize);
    w.key("variance");
    w.number(s.variance);
    w.key("group");
    w.string(s.group);
    w.endObject();
  }
  w.endArray();

  w.key("sectionA");
  writeJsonSection(w, r.traditional);
  if (r.sectionAEgger && r.sectionAFailSafe) {
    w.key("sectionABias");
    w.verbatim(sectionABiasJson(*r.sectionAEgger, *r.sectionAFailSafe));
  }
  w.key("sectionB");
  writeJsonSection(w, r.phylogenetic);

  w.key("sectionC");
  w.beginObject();
  w.key("traditional");
  writeJsonModelFit(w, r.comparison.traditional);
  w.key("phylogenetic");
  writeJsonModelFit(w, r.comparison.phylogenetic);
  w.endObject();

  if (r.multilevel) {
    w.key("sectionD");
    std::vector<std::pair<std::string, std::string>> more;
    if (r.multilevelBias) {
      more = sectionDBiasJson(*r.multilevelBias);
    }
    if (r.leaveOneOut) {
      for (auto& member : sectionDSensitivityJson(*r.leaveOneOut, 2)) {
        more.push_back(std::move(member));
      }
    }
    w.verbatim(sectionDJson(*r.multilevel, 1, more));
  }
  if (r.sample) {
    writeJsonSectionE(w, *r.sample);
  }
  w.endObject();
  w.finish();
}

}  // namespace sylvara
