#pragma once
// Registering a DSM host with the activator: the registration whose command
// line starts the host program Wolvin for one DSM, the seed run that has the
// host bind its name in the naming service once, and the removal. No shell
// runs anything: the DSM name is checked, then travels only inside argument
// vectors.

#include <activator.hh>
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nim::admin {

constexpr const char* kHostProgram = "Wolvin";
constexpr const char* kRegistrationSettingsFile = "Ostrel.ini";

// Where the naming service and the activator run: section "home" of
// "Ostrel.ini" in the installation root.
struct RegistrationSettings {
  std::string host;  // key "host"; the computer's name by default
  int naming_port = 10013;  // key "NameServicePort"
  int imr_port = 10014;     // key "ImplRepoServicePort"

  std::string NamingReference() const;  // "NameService=iioploc://host:port/NameService"
  std::string ImrReference() const;     // "ImplRepoService=iioploc://host:port/ImplRepoService"
};

// Reads the settings file; a missing file or key keeps its default, a port
// that is not a number from 1 to 65535 too.
RegistrationSettings LoadRegistrationSettings(const std::string& path);

// 1 to 64 letters, digits, "_", "-" and ".", beginning with a letter, a
// digit or "_" (the activator's rule for server names), and none of the
// system's own server names: a name that is safe as an argument and in a
// file name.
bool CheckDsmName(const std::string& name, std::string* reason);

// The command line with which the activator starts the DSM's host.
std::vector<std::string> ActivationCommand(const std::string& dsm, const RegistrationSettings& settings);
// The host's seed run: it announces itself, binds its name and ends after 3 s.
std::vector<std::string> SeedCommand(const std::string& dsm, const RegistrationSettings& settings);

struct RegistrationTimings {
  std::chrono::milliseconds after_add{1000};
  std::chrono::milliseconds after_update{1000};
  std::chrono::milliseconds after_seed{2000};
  std::chrono::milliseconds after_remove{2000};
  // The seed run lasts the host's start-up plus its 3 s time-out.
  std::chrono::milliseconds seed_bound{60000};
  std::chrono::milliseconds call_bound{20000};
};

// What a registration needs of its surroundings; every path absolute.
struct RegistrationPlaces {
  std::string root;            // the installation root: settings, DSM logs, seed output
  std::string programs;        // where the seed run finds the host program
  std::string working_folder;  // the host's folder: "<root>/bin", so "../<DSM>.log" lands in the root
};

// Places of the running service's installation.
RegistrationPlaces InstalledPlaces();

// Stateless apart from its settings; any thread may call it, and each call
// holds its caller for the whole sequence and its pauses.
class DsmRegistrar {
 public:
  // (level 0-3, text); by default the process's message handler.
  using Logger = std::function<void(int level, const std::string& text)>;

  DsmRegistrar(CORBA::ORB_ptr orb, RegistrationPlaces places, RegistrationTimings timings = {},
               Logger log = nullptr);

  // Adds, then updates, the registration, runs the seed and checks that the
  // name resolves in the naming service. When the DSM's host runs already,
  // the seed run is skipped (the host has bound the name), so that no
  // second host starts. False, logged, on any failure, with the
  // registration and the name's binding put back as they were.
  bool Register(const std::string& dsm);
  // Removes the registration; false, logged, when it could not be removed.
  bool Unregister(const std::string& dsm);

  // Where the naming service and the activator run, in place of the
  // settings file of the root.
  void SetSettingsSource(std::function<RegistrationSettings()> source) { settings_source_ = std::move(source); }
  // The host's command line, in place of ActivationCommand.
  using CommandBuilder = std::function<std::vector<std::string>(const std::string&, const RegistrationSettings&)>;
  void SetActivationCommand(CommandBuilder builder) { activation_command_ = std::move(builder); }

 private:
  // The registration and the binding found before registering.
  struct Previous {
    bool registered = false;
    NimActivator::ServerInfo info;
    bool binding_known = false;
    CORBA::Object_var binding;  // nil: the name was not bound
  };

  RegistrationSettings Settings() const;
  NimActivator::Administration_ptr Activator(const RegistrationSettings& settings);
  CosNaming::NamingContext_ptr Naming(const RegistrationSettings& settings);
  bool RememberBinding(const std::string& dsm, const RegistrationSettings& settings, Previous* previous);
  void Undo(const std::string& dsm, const RegistrationSettings& settings, const Previous& previous);
  bool RunSeed(const std::string& dsm, const RegistrationSettings& settings);
  bool NameResolves(const std::string& dsm, const RegistrationSettings& settings);
  void Fail(const std::string& dsm, const std::string& why);

  CORBA::ORB_var orb_;
  const RegistrationPlaces places_;
  const RegistrationTimings timings_;
  Logger log_;
  std::function<RegistrationSettings()> settings_source_;
  CommandBuilder activation_command_;
};

}  // namespace nim::admin
