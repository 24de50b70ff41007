#include "publisher/confirmed_update.h"

#include <omniORB4/CORBA.h>

namespace nim::pastrel {

void ConfirmedUpdate(xrz::AdapterCB_ptr callback, const XRZData& data) {
  if (CORBA::is_nil(callback)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  // The ORB's dynamic invocation, with a response expected: the same
  // operation name and argument as the generated oneway stub sends.
  CORBA::Request_var request = callback->_request("Update");
  request->add_in_arg() <<= data;
  request->set_return_type(CORBA::_tc_void);
  request->invoke();
  // The ORB may keep a system exception in the request instead of raising it.
  CORBA::Environment_ptr environment = request->env();
  if (environment != nullptr && environment->exception() != nullptr) environment->exception()->_raise();
}

}  // namespace nim::pastrel
