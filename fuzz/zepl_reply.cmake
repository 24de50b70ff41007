nimbrel_fuzz(zepl_reply LIBS kestra_core)
