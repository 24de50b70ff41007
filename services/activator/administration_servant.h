#pragma once
// The activator's CORBA face: administration by nimbrel-imr and the
// announcements of the servers, served over the Activator table.

#include <activator.hh>

#include "activator.h"

namespace nim::activator {

class AdministrationServant : public POA_NimActivator::Administration {
 public:
  // `forwarding` is the POA whose references route through the activator.
  AdministrationServant(Activator& activator, PortableServer::POA_ptr forwarding);

  void add(const char* name, const NimActivator::Arguments& args, const char* working_folder,
           NimActivator::ActivationMode mode) override;
  void update(const char* name, const NimActivator::Arguments& args, const char* working_folder,
              NimActivator::ActivationMode mode) override;
  void remove(const char* name) override;
  void activate(const char* name) override;
  void shutdown_server(const char* name) override;
  NimActivator::ServerInfoList* list() override;
  void server_running(const char* name, CORBA::Long pid, NimActivator::ServerControl_ptr control) override;
  void server_ending(const char* name, CORBA::Long pid) override;
  CORBA::Object_ptr indirect_reference(const char* name, const char* object_id, const char* type_id) override;

 private:
  void Register(const char* name, const NimActivator::Arguments& args, const char* working_folder,
                NimActivator::ActivationMode mode, bool must_exist);

  Activator& activator_;
  PortableServer::POA_var forwarding_;
};

// The object id of an indirect reference: the server name, a zero byte,
// the object's id in the server's persistent POA.
PortableServer::ObjectId* IndirectObjectId(const std::string& name, const std::string& object_id);
// Splits such an id; false when it is not one.
bool SplitIndirectObjectId(const PortableServer::ObjectId& oid, std::string* name, std::string* object_id);

}  // namespace nim::activator
