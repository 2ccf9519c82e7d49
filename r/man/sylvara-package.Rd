\name{sylvara-package}
\alias{sylvara-package}
\docType{package}
\title{Phylogenetic Meta-Analysis with the Sylvara Engine}
\description{
  The package compiles the C++ engine of the Sylvara program and runs it in the R session. A
  fit by \code{\link{sylvara}} holds what the command line would have reported on the same
  input: the console report, every figure at full precision, the tidy tables of its CSV file
  and its forest plot.
}
\details{
  Section A is a traditional meta-analysis with independent studies; section B the same
  analysis with the studies' sampling errors correlated through the phylogeny; section C
  compares the four fitted models.
}
\seealso{\code{\link{sylvara}}, \code{\link{sylvara-methods}}}
\keyword{package}
