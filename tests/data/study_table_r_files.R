# Writes the study_table_r_* fixtures the way R users save an effect-size table: tab-separated
# and comma-separated, with and without quotes and row names. Run from tests/data:
#   Rscript study_table_r_files.R
raw <- read.table("../../examples/data.txt", col.names = c("species", "yi", "vi", "group"))
d <- data.frame(
  species = raw$species,
  yi = raw$yi, vi = raw$vi, group = raw$group,
  study = paste(c("Smith", "Jones", "Li"), "et al.", 2000 + seq_len(nrow(raw)) %% 7),
  habitat = c("open water", "marsh, reed", "sea")[seq_len(nrow(raw)) %% 3 + 1],
  note = ifelse(seq_len(nrow(raw)) == 3, "a \"quoted\" word", "")
)
write.table(d, "study_table_r_tab.tsv", sep = "\t")
write.table(d, "study_table_r_tab_unquoted.tsv", sep = "\t", quote = FALSE)
write.table(d, "study_table_r_tab_no_row_names.tsv", sep = "\t", row.names = FALSE)
write.table(d, "study_table_r_blank.txt")
write.csv(d, "study_table_r.csv")
write.csv(d, "study_table_r_no_row_names.csv", row.names = FALSE)
