# Pennick's reading of a large instruction file.
nimbrel_bench(pennick_import LIBS pennick_core)
