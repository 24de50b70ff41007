// A plug-in without the driver entry point, for the loader's failure path.

extern "C" int StubNoEntryMarker() { return 1; }
