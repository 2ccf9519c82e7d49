#pragma once

#include "multilevel/evolution_summary.h"
#include "multilevel/multilevel_analysis.h"
#include "tree_class/phylo_tree.h"

namespace sylvara {

/// The fit at θ̂ and the tree it was made on.
struct EvolutionOutcome {
  MultilevelResult result;  // with result.evolution set; Brownian motion's when not identified
  PhyloTree phylogeny;      // the tree transformed by θ̂ (the phylogeny as given when not
                            // identified), for refits that hold θ
};

/// The interval θ is searched over: λ ∈ [0, 1] (or [0, largestLambda] with lambdaAboveOne),
/// κ and δ ∈ [10⁻⁶, 3], α ∈ [0, 300/T] with T the largest root distance.
void evolutionBounds(const PhyloTree& phylogeny, const EvolutionRequest& request, double* lower,
                     double* upper);

/// Section D with the phylogeny level's correlation that of the tree transformed by θ, θ and
/// the variances at their joint REML (or ML) maximum: θ's profile ℓ_p(θ), each point a fit of
/// the variances warm-started from the last, maximised by Brent's method on the bounded interval
/// (on ln(1 + αT) for α), and the 95% profile interval by TOMS 748 on ℓ_p(θ) = ℓ̂ − 1.92. Then
/// the fit with every figure `options` asks for at θ̂, one parameter more in its information
/// criteria. `brownian` is the fit with the tree as given. A profile that stays within 0.01 of
/// ℓ̂ over the whole interval keeps `brownian` with a notice; θ̂ at a bound of α's gets a notice.
/// Throws as multilevelMetaAnalysis does.
EvolutionOutcome fitEvolution(const PhyloTree& phylogeny, const MultilevelData& data,
                              const MultilevelOptions& options, const EvolutionRequest& request,
                              const MultilevelResult& brownian);

}  // namespace sylvara
