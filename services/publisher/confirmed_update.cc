#include "publisher/confirmed_update.h"

#include <omniORB4/callDescriptor.h>

namespace nim::pastrel {

namespace {

// The call descriptor of the generated oneway stub, with an answer asked
// for: the same operation name and argument marshalling.
class ConfirmedUpdateCall : public omniCallDescriptor {
 public:
  explicit ConfirmedUpdateCall(const XRZData* data)
      : omniCallDescriptor(&CallLocal, "Update", sizeof("Update"), /*oneway=*/0, kNoUserExceptions, 0, 0),
        data_(data) {}

  void marshalArguments(cdrStream& stream) override { *data_ >>= stream; }

 private:
  // A subscriber in this process: the servant is called directly.
  static void CallLocal(omniCallDescriptor* descriptor, omniServant* servant) {
    auto* impl = static_cast<xrz::_impl_AdapterCB*>(servant->_ptrToInterface(xrz::AdapterCB::_PD_repoId));
    impl->Update(*static_cast<ConfirmedUpdateCall*>(descriptor)->data_);
  }

  static const char* const kNoUserExceptions[];
  const XRZData* data_;
};

const char* const ConfirmedUpdateCall::kNoUserExceptions[] = {nullptr};

}  // namespace

void ConfirmedUpdate(xrz::AdapterCB_ptr callback, const XRZData& data) {
  if (CORBA::is_nil(callback)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  ConfirmedUpdateCall call(&data);
  callback->_PR_getobj()->_invoke(call);
}

}  // namespace nim::pastrel
