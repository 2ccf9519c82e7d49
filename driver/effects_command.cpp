#include "driver/effects_command.h"

#include <ostream>
#include <utility>

#include "base/errors.h"
#include "driver/effect_columns.h"
#include "driver/study_table.h"
#include "outputs/format/console.h"
#include "outputs/format/csv_row.h"

namespace sylvara {

namespace {

constexpr const char* kDefaultControlColumn = "control_vi";

struct EffectsOptions {
  EffectRequest request;
  std::string sharedControl;
  std::string controlColumn;
  std::vector<std::string> files;
  bool help = false;
  std::string error;
};

// The option `name` spells and the value it takes, as "--name VALUE" or "--name=VALUE";
// nullptr when `arg` spells none of them.
std::string* optionTarget(EffectsOptions& o, const std::string& name) {
  if (name == "--measure") {
    return &o.request.measure;
  }
  if (name == "--pooled-cv") {
    return &o.request.pooledCv;
  }
  if (name == "--shared-control") {
    return &o.sharedControl;
  }
  if (name == "--control-variance") {
    return &o.controlColumn;
  }
  for (const ColumnOption& option : columnOptions()) {
    if (name == option.name) {
      return &(o.request.*option.column);
    }
  }
  return nullptr;
}

EffectsOptions parseEffectsOptions(const std::vector<std::string>& args) {
  EffectsOptions o;
  bool ended = false;
  for (std::size_t i = 0; i < args.size() && o.error.empty(); ++i) {
    const std::string& arg = args[i];
    if (ended || arg.size() < 2 || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      ended = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    std::string* target = optionTarget(o, name);
    if (target == nullptr) {
      o.error = "unknown option \"" + arg + "\"";
      break;
    }
    std::string value = equals == std::string::npos
                            ? (i + 1 < args.size() ? args[++i] : std::string())
                            : arg.substr(equals + 1);
    if (value.empty()) {
      o.error = name + " needs a value";
    } else if (!target->empty()) {
      o.error = name + " is given twice";
    }
    *target = std::move(value);
  }
  if (!o.error.empty() || o.help) {
    return o;
  }
  if (o.files.size() != 1) {
    o.error = "one table is needed, not " + std::to_string(o.files.size());
  } else if (o.request.measure.empty()) {
    o.error = "--measure is needed";
  } else if (!o.controlColumn.empty() && o.sharedControl.empty()) {
    o.error =
        "--control-variance names the column of --shared-control's covariance; give "
        "--shared-control as well";
  } else {
    if (!o.sharedControl.empty()) {
      o.request.controlColumn = o.controlColumn.empty() ? kDefaultControlColumn : o.controlColumn;
    }
    o.error = effectRequestError(o.request);
  }
  return o;
}

// The table as CSV, every line in one text so that nothing reaches the output before the
// last record has been computed.
std::string csvText(const RawTable& table) {
  std::string text;
  const auto line = [&text](const std::vector<std::string>& fields) {
    CsvRow row(fields.size());
    for (std::size_t c = 0; c < fields.size(); ++c) {
      row.text(c, fields[c]);
    }
    text += row.line();
  };
  line(table.columns);
  for (const std::vector<std::string>& record : table.records) {
    line(record);
  }
  return text;
}

int computeEffects(const EffectsOptions& options, RunEnvironment& env) {
  const std::string& file = options.files.front();
  RawTable table = parseRawTable(readTextFile(file), file);
  if (!options.sharedControl.empty()) {
    bool named = false;
    for (const std::string& column : table.columns) {
      named = named || column == options.sharedControl;
    }
    if (!named) {
      throw InputError(file + " line " + std::to_string(table.headerLine) +
                       " (header): --shared-control names the column \"" + options.sharedControl +
                       "\", which the header does not name");
    }
  }
  const std::string notice =
      correctedCellsNotice(appendEffectColumns(table, options.request, file));
  const std::string text = csvText(table);
  Console console(env.out, env.err, Charset::kCp437);
  if (!notice.empty()) {
    console.printNotice(notice, kCorrectedCellsAction);
  }
  env.out << text << std::flush;
  if (!env.out) {
    console.printNotice("could not write to standard output", "Exiting system");
    return 1;
  }
  return 0;
}

}  // namespace

std::string effectsUsageText() {
  return "Usage: sylvara effects --measure M [column options] [--pooled-cv WHICH]\n"
         "                       [--shared-control NAME [--control-variance NAME]] TABLE\n"
         "\n"
         "Writes TABLE (with a header naming its columns) as CSV on standard output with\n"
         "the columns yi and vi: each record's effect size by measure M and its sampling\n"
         "variance. With --shared-control, also the covariance a shared control (group 2)\n"
         "brings, in the column --control-variance names (default control_vi).\n"
         "\n"
         "Measures and the columns they read:\n"
         "  ROM, ROMBC, SMD, CVR, VR   --m1 --sd1 --n1 --m2 --sd2 --n2\n"
         "  ZCOR                       --ri --ni\n"
         "  OR, RR                     --ai --bi --ci --di (0.5 added to every cell of a\n"
         "                             table with a zero cell)\n"
         "  --pooled-cv missing|all    ROM and ROMBC: the pooled CV for the records missing\n"
         "                             an sd (empty or NA), or for every record\n";
}

int runEffects(const std::vector<std::string>& arguments, RunEnvironment& env) {
  const EffectsOptions options = parseEffectsOptions(arguments);
  if (!options.error.empty()) {
    env.err << "sylvara effects: " << options.error << "\n"
            << "Usage: sylvara effects --measure M [column options] TABLE; see sylvara "
               "effects --help\n"
            << std::flush;
    return 2;
  }
  if (options.help) {
    env.out << effectsUsageText() << std::flush;
    return 0;
  }
  Console errors(env.out, env.err, Charset::kCp437);
  try {
    return computeEffects(options, env);
  } catch (const Notice& e) {
    errors.printNotice(e.what(), e.action());
  } catch (const std::bad_alloc&) {
    errors.printNotice("not enough memory for this table", "Exiting system");
  }
  return 1;
}

}  // namespace sylvara
