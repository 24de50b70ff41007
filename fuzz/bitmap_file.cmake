# Bitmap files as the console reads them.
if(TARGET varnel_dib)
  nimbrel_fuzz(bitmap_file LIBS varnel_dib)
endif()
