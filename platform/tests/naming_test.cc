#include "orb/naming.h"

#include <gtest/gtest.h>

#include <string>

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

// The quiet look-up answers nil for every failure and tells the caller which
// exception it was; a cached context is used as given.
TEST(NamingTest, ResolveNameOrNilAnswersNilAndSaysWhy) {
  nim::test::NamingService names;
  CORBA::Object_var root = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var naming = CosNaming::NamingContext::_narrow(root.in());
  ASSERT_FALSE(CORBA::is_nil(naming));
  CosNaming::NamingContext_var probe = naming->new_context();
  nim::orb::BindName(naming.in(), "Probe", probe.in());

  std::string heard;
  const auto failed = [&](const CORBA::Exception* raised) { heard = raised != nullptr ? raised->_name() : "other"; };
  CORBA::Object_var found = nim::orb::ResolveNameOrNil(CORBA::ORB::_nil(), naming, "Probe", failed);
  EXPECT_TRUE(found->_is_equivalent(probe.in()));
  EXPECT_EQ(heard, "");

  found = nim::orb::ResolveNameOrNil(CORBA::ORB::_nil(), naming, "Absent", failed);
  EXPECT_TRUE(CORBA::is_nil(found));
  EXPECT_EQ(heard, "NotFound");

  // Without a context or an ORB to find one.
  CosNaming::NamingContext_var none;
  found = nim::orb::ResolveNameOrNil(CORBA::ORB::_nil(), none, "Probe", failed);
  EXPECT_TRUE(CORBA::is_nil(found));
  EXPECT_EQ(heard, "INV_OBJREF");
  found = nim::orb::ResolveNameOrNil(CORBA::ORB::_nil(), none, "Probe");
  EXPECT_TRUE(CORBA::is_nil(found));
}

}  // namespace
