#pragma once

#include <string>

#include "outputs/json_reader.h"
#include "outputs/run_results.h"
#include "outputs/sample_results.h"

namespace sylvara {

/// Reads back what writeJsonReport wrote, through the members json_schema.h describes, so that
/// a document can be written again with the same bytes: every figure the writer takes from the
/// results, none of those it derives (I², H², intervals). A null number reads as NaN, as the writer
/// writes every number that is not finite as null. Each function throws InputError "<fileName>:
/// <path>: <what>" for a member that is missing or of the wrong kind.

/// The members of the report other than "sectionE": program version, files, tree summary,
/// studies and sections A, B, C and D (without D's bias tests and refits). Throws as well when
/// "program" is not "Sylvara".
RunResults runResultsFromJson(const JsonValue& document, const std::string& fileName);

/// One element of sectionE.perTree.
TreeOutcome treeOutcomeFromJson(const JsonValue& entry, const std::string& fileName,
                                const std::string& path);

/// The members "analysis" and "fingerprint" of sectionE; the fingerprint is empty when the
/// member is missing, as in the documents of versions before it.
SampleSettings sampleSettingsFromJson(const JsonValue& sectionE, const std::string& fileName);

/// What the document's "checksum" says of `text`, the document as read.
enum class ChecksumCheck {
  kMatches,  // the SHA-256 of the text up to the end of the member before it
  kMissing,  // the document has no member "checksum"
  kDiffers,  // another digest, or not the last member after another: the text was changed
};

/// Checks the member "checksum" of `document`, parsed from `text`.
ChecksumCheck checkDocumentChecksum(const std::string& text, const JsonValue& document);

}  // namespace sylvara
