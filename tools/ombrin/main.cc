// Ombrin, the stand-alone LDAP browser.

#include "ldap_app.h"

int main(int argc, char** argv) {
  nim::ombrin::CLDAPApp app(argc, argv);
  return app.Run();
}
