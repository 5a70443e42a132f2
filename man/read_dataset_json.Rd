\name{read_dataset_json}
\alias{read_dataset_json}
\title{Read a Dataset-JSON file}
\usage{
read_dataset_json(file)
}
\arguments{
\item{file}{Path to a \code{.json} file.}
}
\value{
A data frame with one column per Dataset-JSON column. Each column keeps its metadata as
attributes (\code{label}, \code{itemOID}, \code{dataType}, ...); the dataset-level metadata is
kept in the attribute \code{"dataset_json"}.
}
\description{
Reads a CDISC Dataset-JSON 1.1 file into a data frame.
}
\examples{
path <- system.file("extdata", "adlb_sample.json", package = "brenvolt")
adlb <- read_dataset_json(path)
str(adlb[1:3])
}
