// Glimmet: the module through which a DSM head rule reads and changes the
// command its DSM is about to write. The rule runner hands it the originator
// of the change, the object as the store holds it (before image) and the
// command tree (after image) as handles; scripts read the images, set values
// of the after image and ask for the origin and the type name.
//
// The module holds pointers only and owns nothing it points to. Its state is
// process-wide and guarded by the global interpreter lock, which every call
// of the module holds; the runner resets it after each run.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "protocol/change_node.h"
#include "protocol/embedded_python.h"
#include "protocol/rule_handles.h"

using nim::protocol::CNode;

namespace {

CNode* before_image = nullptr;
CNode* after_image = nullptr;
const std::string* origin = nullptr;
bool after_image_set = false;
bool extant = false;
bool value_added = false;
PyObject* glimmet_error = nullptr;  // Glimmet.error, kept for the life of the process

// Raises Glimmet.error with the text, which also goes to the error stream.
PyObject* Fail(const char* text) { return nim::python::RaiseModuleError(glimmet_error, text); }

// Reads the one argument of an init call. Only a handle of the given kind
// is taken; the integer 0 means "nothing given" (object stays null). Any
// other integer is refused: an address from a script could point anywhere.
bool TakeHandle(PyObject* args, const char* handleName, void** object) {
  PyObject* argument = nullptr;
  if (!PyArg_ParseTuple(args, "O", &argument)) return false;
  if (PyCapsule_IsValid(argument, handleName)) {
    *object = PyCapsule_GetPointer(argument, handleName);
    return *object != nullptr;
  }
  if (nim::python::IsZero(argument)) {
    *object = nullptr;
    return true;
  }
  return false;
}

// Text arguments and results as the bytes the change nodes hold.
bool TextFromObject(PyObject* object, std::string* text) { return nim::python::TextFromPython(object, text); }

PyObject* TextToPython(const std::string& text) { return nim::python::TextToPython(text).release(); }

// The path inside the object: the argument after its first point (type
// name, point, path), or the whole argument when it has none.
std::string PathInObject(const std::string& attribute) {
  const size_t point = attribute.find('.');
  return point == std::string::npos ? attribute : attribute.substr(point + 1);
}

// The common part of the two image inits: a handle sets the image and its
// flag; a refused argument clears the flag.
PyObject* InitImage(PyObject* args, CNode** image, bool* flag, const char* failure) {
  void* node = nullptr;
  if (!TakeHandle(args, nim::rules::kNodeHandleName, &node)) {
    *flag = false;
    return Fail(failure);
  }
  if (node != nullptr) {
    *image = static_cast<CNode*>(node);
    *flag = true;
  }
  Py_RETURN_NONE;
}

PyObject* initBeforeImage(PyObject*, PyObject* args) {
  return InitImage(args, &before_image, &extant, "Could not initialize before image");
}

PyObject* initAfterImage(PyObject*, PyObject* args) {
  return InitImage(args, &after_image, &after_image_set, "Could not initialize after image");
}

PyObject* initOrigin(PyObject*, PyObject* args) {
  void* holder = nullptr;
  if (!TakeHandle(args, nim::rules::kOriginHandleName, &holder)) return Fail("Could not initialize origin");
  if (holder != nullptr) origin = static_cast<const std::string*>(holder);
  Py_RETURN_NONE;
}

PyObject* getBeforeAttribute(PyObject*, PyObject* args) {
  if (!extant) return PyUnicode_FromString("_NOPRIORDATA_");
  PyObject* argument = nullptr;
  std::string attribute;
  if (!PyArg_ParseTuple(args, "O", &argument) || !TextFromObject(argument, &attribute)) {
    return Fail("Could not parse getBefore argument");
  }
  if (before_image == nullptr) return Fail("Corrupt data pointer");
  return TextToPython(before_image->GetValue(PathInObject(attribute)));
}

PyObject* getAfterAttribute(PyObject*, PyObject* args) {
  if (!after_image_set) return PyUnicode_FromString("_NOCURRENTDATA_");
  PyObject* argument = nullptr;
  std::string attribute;
  if (!PyArg_ParseTuple(args, "O", &argument) || !TextFromObject(argument, &attribute)) {
    return Fail("Could not parse getAfter argument");
  }
  if (after_image == nullptr) return PyUnicode_FromString("");
  return TextToPython(after_image->GetValue(PathInObject(attribute)));
}

PyObject* setAfterAttribute(PyObject*, PyObject* args) {
  PyObject* attribute_argument = nullptr;
  PyObject* value_argument = nullptr;
  std::string attribute;
  std::string value;
  if (!PyArg_ParseTuple(args, "OO", &attribute_argument, &value_argument) ||
      !TextFromObject(attribute_argument, &attribute) || !TextFromObject(value_argument, &value)) {
    return Fail("Could not parse setAttr arguments");
  }
  if (after_image == nullptr) return Fail("No current data.");
  int status = 0;
  after_image->SetValue(PathInObject(attribute), value, &status);
  value_added = true;
  Py_RETURN_NONE;
}

PyObject* getTypeName(PyObject*, PyObject*) {
  if (after_image == nullptr) return Fail("CNode not initialized in getname call");
  return TextToPython(after_image->GetName());
}

PyObject* isExtant(PyObject*, PyObject*) { return PyLong_FromLong(extant && before_image != nullptr ? 1 : 0); }

PyObject* getOrigin(PyObject*, PyObject*) {
  if (origin == nullptr) return PyUnicode_FromString("unknown");
  return TextToPython(*origin);
}

PyObject* reset(PyObject*, PyObject*) {
  before_image = nullptr;
  after_image = nullptr;
  origin = nullptr;
  after_image_set = false;
  extant = false;
  value_added = false;
  Py_RETURN_NONE;
}

PyObject* isValueAdded(PyObject*, PyObject*) { return PyLong_FromLong(value_added ? 1 : 0); }

PyMethodDef glimmet_methods[] = {
    {"initBeforeImage", initBeforeImage, METH_VARARGS, nullptr},
    {"initAfterImage", initAfterImage, METH_VARARGS, nullptr},
    {"initOrigin", initOrigin, METH_VARARGS, nullptr},
    {"getBeforeAttribute", getBeforeAttribute, METH_VARARGS, nullptr},
    {"getAfterAttribute", getAfterAttribute, METH_VARARGS, nullptr},
    {"setAfterAttribute", setAfterAttribute, METH_VARARGS, nullptr},
    {"getTypeName", getTypeName, METH_VARARGS, nullptr},
    {"isExtant", isExtant, METH_VARARGS, nullptr},
    {"getOrigin", getOrigin, METH_VARARGS, nullptr},
    {"reset", reset, METH_VARARGS, nullptr},
    {"isValueAdded", isValueAdded, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef glimmet_module = {
    PyModuleDef_HEAD_INIT, "Glimmet", nullptr, -1, glimmet_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_Glimmet() {
  return nim::python::CreateModuleWithError(&glimmet_module, "Glimmet.error", &glimmet_error);
}
