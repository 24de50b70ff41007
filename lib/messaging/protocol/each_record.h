// Expands NIM_EACH_RECORD(T) once for every record type of records.def, in
// the definition's order; the includer defines NIM_EACH_RECORD first. Meant
// to be included once per expansion, so it has no include guard.
#define NIM_RECORD(T) NIM_EACH_RECORD(T)
#define NIM_FIELD(T, kind, name)
#define NIM_ARRAY(T, kind, name, count)
#define NIM_NESTED(T, U, name)
#define NIM_NESTED_ARRAY(T, U, name, count)
#define NIM_MEMORY_ONLY(T, kind, name)
#define NIM_END(T)
#include "messaging/protocol/records.def"
#undef NIM_RECORD
#undef NIM_FIELD
#undef NIM_ARRAY
#undef NIM_NESTED
#undef NIM_NESTED_ARRAY
#undef NIM_MEMORY_ONLY
#undef NIM_END
#undef NIM_EACH_RECORD
