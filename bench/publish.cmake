# The publishing DSM's delivery pass, its subscribers collocated.
nimbrel_bench(publish LIBS pastrel_publishing)
