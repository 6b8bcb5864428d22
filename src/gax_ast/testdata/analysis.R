library(dplyr)
library("ggplot2")
suppressPackageStartupMessages(library(tidyr))
source('helpers.R')

## Loads a CSV of measurements.
load_data <- function(path, sep = ",") {
  read.csv(path, sep = sep)
}

summarise_by <- function(df, group) {
  df %>% group_by({{ group }}) %>% summarise(n = n())
}

threshold = 0.05
10 -> max_rows
results <<- list()

plot_counts = function(df) ggplot(df, aes(x = group, y = n)) + geom_col()

model <- lm(y ~ x, data = load_data("data.csv"))

function(x) x^2
