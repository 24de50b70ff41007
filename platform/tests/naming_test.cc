#include "orb/naming.h"

#include <gtest/gtest.h>

#include "support/naming_service.h"
#include "support/test_orb.h"

namespace {

TEST(NamingTest, BindReplacesAndResolveFindsOrReportsNotFound) {
  nim::test::NamingService names;
  CORBA::Object_var root = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root.in());
  ASSERT_FALSE(CORBA::is_nil(context));

  EXPECT_THROW(CORBA::Object_var(nim::orb::ResolveName(context.in(), "Absent")),
               CosNaming::NamingContext::NotFound);

  // Two distinct references, so that a rebind is told from a first bind.
  CosNaming::NamingContext_var first = context->new_context();
  CosNaming::NamingContext_var second = context->new_context();
  nim::orb::BindName(context.in(), "Probe", first.in());
  CORBA::Object_var found = nim::orb::ResolveName(context.in(), "Probe");
  EXPECT_TRUE(found->_is_equivalent(first.in()));
  nim::orb::BindName(context.in(), "Probe", second.in());
  found = nim::orb::ResolveName(context.in(), "Probe");
  EXPECT_TRUE(found->_is_equivalent(second.in()));

  // The name has one component with an empty kind, as other clients spell it.
  CosNaming::Name plain = nim::orb::NameOf("Probe");
  ASSERT_EQ(plain.length(), 1u);
  EXPECT_STREQ(plain[0].kind.in(), "");
  CORBA::Object_var direct = context->resolve(plain);
  EXPECT_TRUE(direct->_is_equivalent(second.in()));
}

TEST(NamingTest, NilContextIsRefused) {
  EXPECT_THROW(CORBA::Object_var(nim::orb::ResolveName(CosNaming::NamingContext::_nil(), "X")),
               CORBA::INV_OBJREF);
  EXPECT_THROW(nim::orb::BindName(CosNaming::NamingContext::_nil(), "X", CORBA::Object::_nil()),
               CORBA::INV_OBJREF);
}

}  // namespace
