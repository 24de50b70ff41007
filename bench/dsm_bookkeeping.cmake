# The DSM host's bookkeeping of one device change in its local sync store:
# rewrites of the .dta file (each with two fsyncs) and time per change.
nimbrel_bench(dsm_bookkeeping LIBS nimbrel_dsmhost)
