#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "outputs/run_results.h"

namespace sylvara {

/// One row of the orchard plot: a group, the overall mean, or a level of a moderator.
struct OrchardRow {
  std::string label;
  std::size_t effects = 0;
  std::size_t studies = 0;  // distinct studies among its effects (0 without a study column)
  double mean = 0.0;        // μ̂, the model's prediction for the row
  double se = 0.0;
  double lower = 0.0;  // μ̂ ∓ 1.96·SE
  double upper = 0.0;
  double predictionLower = 0.0;  // μ̂ ∓ 1.96·√(SE² + Σσ²)
  double predictionUpper = 0.0;
  // With a location-scale fit: the mean of its effects' σ̂²ᵢ = exp(zᵢ′γ̂), which takes the
  // observation level's place in its prediction interval.
  std::optional<double> observationVariance;
};

/// What the orchard plot draws and the words that say which model it is.
struct OrchardModel {
  std::vector<OrchardRow> rows;
  std::vector<std::size_t> rowOfEffect;  // per effect of the points, its row
  std::vector<std::string> subtitle;     // one or two lines naming the model
};

/// The orchard plot's model of section D's points. Without moderators, the fit's group means
/// (or overall mean). With a categorical moderator, one row per level of the first one in the
/// design (--mods order, the group code last): the fit's prediction x₀′β̂ for the level with SE
/// √(x₀′Cov(β̂)x₀), every other continuous moderator at its mean over the effects and every
/// other categorical one at its reference level. With continuous moderators only, the refit
/// without moderators, and the subtitle says so. With a location-scale fit each row's
/// prediction interval takes, for σ²_observation, the mean σ̂²ᵢ of its effects (exact for a row
/// of one level of a categorical scale moderator), and a subtitle line says so. No rows when the
/// run has no section D.
OrchardModel orchardModel(const RunResults& r);

/// Draws section D's orchard plot (Nakagawa et al. 2021, Res. Synth. Methods 12: 4-12) of
/// orchardModel as one SVG document: a row per group or level, each effect as a point jittered
/// within its row with an area proportional to its precision 1/√vᵢ, and the row's mean as a
/// circle with its 95% confidence interval (thick) and prediction interval (thin), on an axis
/// that holds every point and interval. Write failures stay in the stream.
void writeOrchardPlot(std::ostream& out, const RunResults& r);

}  // namespace sylvara
