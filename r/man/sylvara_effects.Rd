\name{sylvara_effects}
\alias{sylvara_effects}
\title{Effect Sizes from Raw Statistics}
\description{
  Computes each record's effect size \code{yi} and sampling variance \code{vi} from its raw
  statistics, as \command{sylvara effects} and a run's \option{--measure} do.
}
\usage{
sylvara_effects(data, measure, m1 = NULL, sd1 = NULL, n1 = NULL, m2 = NULL, sd2 = NULL,
                n2 = NULL, ri = NULL, ni = NULL, ai = NULL, bi = NULL, ci = NULL, di = NULL,
                pooled.cv = NULL, shared.control = NULL, control.variance = "control_vi")
}
\arguments{
  \item{data}{a data frame holding the statistics.}
  \item{measure}{\code{"ROM"} (log ratio of means), \code{"ROMBC"} (the same with its
    second-order bias correction, Lajeunesse 2015), \code{"SMD"} (Hedges' g), \code{"CVR"},
    \code{"VR"} (log ratios of CVs and of sds), \code{"ZCOR"} (Fisher's z), \code{"OR"},
    \code{"RR"} (log odds and risk ratios).}
  \item{m1, sd1, n1, m2, sd2, n2}{the columns of mean, sd and size of group 1 and of group 2,
    the control (ROM, ROMBC, SMD, CVR, VR), as names or texts.}
  \item{ri, ni}{the columns of the correlation and its sample size (ZCOR).}
  \item{ai, bi, ci, di}{the columns of events and non-events of group 1 and of group 2 (OR,
    RR); a table with a zero cell takes 0.5 in every cell.}
  \item{pooled.cv}{\code{"missing"} or \code{"all"}: ROM and ROMBC with the pooled CV of the
    records that report both sds (Nakagawa et al. 2023), for the records missing an sd
    (\code{NA}) or for every record.}
  \item{shared.control}{the column of shared-control codes: adds the column
    \code{control.variance}, the covariance the control brings to effects that share it.}
  \item{control.variance}{the name of that column.}
}
\value{\code{data} with the columns \code{yi} and \code{vi} (and \code{control.variance}).
  A record whose statistics give no effect is an error naming its row and column.}
\examples{
d <- data.frame(m_t = c(10.2, 8.1), sd_t = c(2.1, 1.7), n_t = c(12, 9),
                m_c = c(8.4, 7.9), sd_c = c(1.9, 2.2), n_c = c(11, 10))
sylvara_effects(d, "ROM", m1 = m_t, sd1 = sd_t, n1 = n_t, m2 = m_c, sd2 = sd_c, n2 = n_c)
}
