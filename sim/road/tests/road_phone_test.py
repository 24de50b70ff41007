"""The road's map from stations and mailboxes to store B's phones, run
against a store B file of the test's own, with Mirvel standing in."""

import contextlib
import importlib
import io
import os
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class RoadPhoneTest(unittest.TestCase):
    def setUp(self):
        self.published = []
        mirvel = types.ModuleType("Mirvel")
        mirvel.publish = self.published.append
        sys.modules["Mirvel"] = mirvel
        sys.path.insert(0, os.path.dirname(HERE))
        self.addCleanup(sys.path.remove, os.path.dirname(HERE))
        self.road_phone = importlib.import_module("road_phone")
        self.road_phone.Mirvel = mirvel  # imported once, by the first test
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        os.environ["NIMBREL_DSM_DATA"] = self.folder.name

    def store_b(self, *phones):
        with open(os.path.join(self.folder.name, "storeB.txt"), "w", encoding="utf-8") as store:
            for name, number, via in phones:
                store.write("phone.cn=%s|phone.ext=%s|phone.via=%s\n" % (name, number, via))

    def run_map(self, *lines):
        cd = self.road_phone.getInputCD()
        cd.setCDData(list(lines))
        mapped = self.road_phone.doMap(cd)
        return None if mapped is None else mapped.getCDData()

    def test_a_device_never_moves_or_removes_a_directory_persons_phone(self):
        # Tom Two's phone is the directory's, at the number it moved him to;
        # Cal's is the directory's too.
        self.store_b(("Tom Two", "5502", "directory"), ("Cal Swap", "5503", "directory"),
                     ("Mo Box", "5509", "voicemail"))
        cases = [
            ("a stale mailbox at his old number",
             ["solvaneSubscriber.solvyName=Tom Two", "solvaneSubscriber.solvyExtension=5501"]),
            ("a stale mailbox added at his old number",
             ["solvaneSubscriber.opType=ADD", "solvaneSubscriber.solvyName=Tom Two",
              "solvaneSubscriber.solvyExtension=5501"]),
            ("a mailbox of another name at a person's number",
             ["solvaneSubscriber.solvyName=Other", "solvaneSubscriber.solvyExtension=5503"]),
            ("the removal of a mailbox at a person's number",
             ["solvaneSubscriber.opType=DELETED", "solvaneSubscriber.solvyName=Cal Swap",
              "solvaneSubscriber.solvyExtension=5503"]),
            ("a station named as a person, elsewhere",
             ["korvathStation.korvName=Cal Swap", "korvathStation.korvExtension=4999"]),
        ]
        for what, lines in cases:
            with self.subTest(what):
                self.assertIsNone(self.run_map(*lines))
                self.assertEqual([], self.published)

    def test_a_contact_named_like_a_directory_person_never_touches_his_phone(self):
        self.store_b(("Ann Same", "5601", "directory"), ("Cy Own", "5602", "road"))
        for what, lines, expected in [
            ("its add, which store B refuses with a line",
             ["contact.opType=ADD", "contact.cn=Ann Same", "contact.tel=5699", "contact.via=road"],
             ["phone.cn=Ann Same", "phone.ext=5699", "phone.via=road", "phone.opType=ADD"]),
            ("its change", ["contact.cn=Ann Same", "contact.tel=5698", "contact.via=road"], None),
            ("its removal", ["contact.opType=DELETED", "contact.cn=Ann Same", "contact.tel=5698",
                             "contact.via=road"], None),
            ("a contact's change of its own phone", ["contact.cn=Cy Own", "contact.tel=5603", "contact.via=road"],
             ["phone.cn=Cy Own", "phone.ext=5603"]),
            ("a contact's removal of its own phone",
             ["contact.opType=DELETED", "contact.cn=Cy Own", "contact.tel=5603", "contact.via=road"],
             ["phone.cn=Cy Own", "phone.ext=5603", "phone.opType=DELETED"]),
            ("a contact's change without its number", ["contact.cn=Cy Own", "contact.via=road"],
             ["phone.cn=Cy Own"]),
        ]:
            with self.subTest(what):
                errors = io.StringIO()
                with contextlib.redirect_stderr(errors):
                    self.assertEqual(expected, self.run_map(*lines))
                if expected is None:
                    self.assertEqual(1, errors.getvalue().count("road_phone: warning: "), errors.getvalue())
                    self.assertIn('the phone "Ann Same" there is from the directory, at 5601', errors.getvalue())
                else:
                    self.assertEqual("", errors.getvalue())
                self.assertEqual([], self.published)

    def test_a_directory_person_never_touches_the_phone_of_another_entry_of_his_name(self):
        # vmsim's own mailbox "Jo Twin" at 3701 holds the phone of that name;
        # the directory's "Jo Twin" at 3702 was refused there for it. Ann's
        # phone is the directory's; Bo's came from his mailbox's report at
        # his number before the directory's add reached store B.
        self.store_b(("Jo Twin", "3701", "voicemail"), ("Ann Dir", "5601", "directory"),
                     ("Bo Early", "5611", "voicemail"), ("Cy Station", "5621", "switch"))
        cases = [
            # what, the change, what store B is sent, the words of its warning
            ("the twin's renumber",
             ["user.cn=Jo Twin", "user.telephoneNumber=3703", "user.telephoneNumber.oldValue=3702"], None,
             ['the directory\'s change of "Jo Twin" at 3703 is not written to store B',
              'from the voice-mail system, at 3701']),
            ("the twin's plain change", ["user.cn=Jo Twin", "user.sn=New", "user.telephoneNumber=3702"], None,
             ['change of "Jo Twin" at 3702']),
            ("the twin's removal", ["user.opType=DELETED", "user.cn=Jo Twin", "user.telephoneNumber=3702"], None,
             ['removal of "Jo Twin" at 3702', 'at 3701, and nothing but its name ties it to him']),
            ("the twin's removal naming no number", ["user.opType=DELETED", "user.cn=Jo Twin"], None,
             ['removal of "Jo Twin" is not written']),
            ("a person named like a station elsewhere", ["user.cn=Cy Station", "user.telephoneNumber=5622"], None,
             ['from the switch, at 5621']),
            ("the twin's add, which store B refuses with a line",
             ["user.opType=ADD", "user.cn=Jo Twin", "user.telephoneNumber=3702"],
             ["phone.cn=Jo Twin", "phone.ext=3702", "phone.via=directory", "phone.opType=ADD"], None),
            ("his own phone's renumber",
             ["user.cn=Ann Dir", "user.telephoneNumber=5602", "user.telephoneNumber.oldValue=5601"],
             ["phone.cn=Ann Dir", "phone.ext=5602", "phone.ext.oldValue=5601", "phone.via=directory"], None),
            ("his number taken away", ["user.cn=Ann Dir", "user.telephoneNumber=", "user.telephoneNumber.oldValue=5601"],
             ["phone.cn=Ann Dir", "phone.ext=", "phone.ext.oldValue=5601", "phone.via=directory"], None),
            ("his own phone's removal", ["user.opType=DELETED", "user.cn=Ann Dir", "user.telephoneNumber=5601"],
             ["phone.cn=Ann Dir", "phone.ext=5601", "phone.opType=DELETED"], None),
            ("a phone of his name at the number his renumber replaces",
             ["user.cn=Bo Early", "user.telephoneNumber=5612", "user.telephoneNumber.oldValue=5611"],
             ["phone.cn=Bo Early", "phone.ext=5612", "phone.ext.oldValue=5611", "phone.via=directory"], None),
            ("a phone of his name at his number, removed",
             ["user.opType=DELETED", "user.cn=Bo Early", "user.telephoneNumber=5611"],
             ["phone.cn=Bo Early", "phone.ext=5611", "phone.opType=DELETED"], None),
            ("a person store B has no phone of", ["user.cn=New Man", "user.telephoneNumber=5631"],
             ["phone.cn=New Man", "phone.ext=5631", "phone.via=directory"], None),
        ]
        for what, lines, expected, words in cases:
            with self.subTest(what):
                said = io.StringIO()
                with contextlib.redirect_stderr(said):
                    self.assertEqual(expected, self.run_map(*lines))
                warnings = said.getvalue().splitlines()
                if words is None:
                    self.assertEqual([], warnings)
                else:
                    self.assertEqual(1, len(warnings), warnings)
                    self.assertTrue(warnings[0].startswith("road_phone: warning: "), warnings[0])
                    for word in words:
                        self.assertIn(word, warnings[0])
                self.assertEqual([], self.published)
        # His changes reach store B through vmsim too, as requests for his
        # mailbox: they never move the phone of vmsim's own mailbox of his
        # name either, but a phone of his name at his number follows.
        for what, lines, expected in [
            ("the twin's renumber", ["solvaneSubscriber.solvyName=Jo Twin", "solvaneSubscriber.solvyExtension=3703",
                                     "solvaneSubscriber.solvyExtension.oldValue=3702"], None),
            ("the twin's add", ["solvaneSubscriber.opType=ADD", "solvaneSubscriber.solvyName=Jo Twin",
                                "solvaneSubscriber.solvyExtension=3702"], None),
            ("the twin's removal", ["solvaneSubscriber.opType=DELETED", "solvaneSubscriber.solvyName=Jo Twin",
                                    "solvaneSubscriber.solvyExtension=3702"], None),
            ("a renumber from the number of his name's phone",
             ["solvaneSubscriber.solvyName=Bo Early", "solvaneSubscriber.solvyExtension=5612",
              "solvaneSubscriber.solvyExtension.oldValue=5611"],
             ["phone.cn=Bo Early", "phone.ext=5612", "phone.via=voicemail"]),
        ]:
            with self.subTest("a request: " + what):
                self.assertEqual(expected, self.run_map(*lines))
                self.assertEqual([], self.published)
        # And the other way: vmsim's own mailbox of a directory person's name
        # never changes or removes his phone.
        self.store_b(("Jo Twin", "3702", "directory"))
        report = "solvaneSubscriber.solvySubscriberid=51"
        with contextlib.redirect_stderr(io.StringIO()):
            for lines in (["solvaneSubscriber.solvyName=Jo Twin", "solvaneSubscriber.solvyExtension=3701", report],
                          ["solvaneSubscriber.opType=DELETED", "solvaneSubscriber.solvyName=Jo Twin",
                           "solvaneSubscriber.solvyExtension=3701", report]):
                self.assertIsNone(self.run_map(*lines))
        self.assertEqual([], self.published)

    def test_a_devices_own_phone_follows_it(self):
        self.store_b(("Mo Box", "5509", "voicemail"))
        self.assertEqual(["phone.cn=Mo Box", "phone.ext=5509", "phone.via=voicemail"],
                         self.run_map("solvaneSubscriber.solvyName=Mo Box", "solvaneSubscriber.solvyExtension=5509"))
        # Renamed: the phone under the new name is written, the old one goes.
        self.assertEqual(["phone.cn=Mo Renamed", "phone.ext=5509", "phone.via=voicemail"],
                         self.run_map("solvaneSubscriber.solvyName=Mo Renamed",
                                      "solvaneSubscriber.solvyExtension=5509"))
        self.assertEqual([["phone.cn=Mo Box", "phone.ext=5509", "phone.opType=DELETED"]], self.published)
        self.assertEqual(["phone.cn=Mo Box", "phone.ext=5509", "phone.opType=DELETED"],
                         self.run_map("solvaneSubscriber.opType=DELETED", "solvaneSubscriber.solvyExtension=5509"))

    def test_a_devices_change_of_an_entry_store_b_holds_no_phone_of_adds_none(self):
        # Gus's phone went with his removal in the directory while vmsim
        # moved the mailbox made for him: its report of the move, coming
        # after, would bring a removed person's phone back.
        self.store_b(("Mo Box", "5509", "voicemail"))
        moved = ["solvaneSubscriber.solvyName=Gus Gone", "solvaneSubscriber.solvyExtension=5587",
                 "solvaneSubscriber.solvySubscriberid=61"]
        with contextlib.redirect_stderr(io.StringIO()):
            self.assertIsNone(self.run_map("solvaneSubscriber.opType=MODIFY", *moved))
        self.assertEqual([], self.published)
        # Its add, and a change of an entry whose phone store B holds, are written.
        self.assertEqual(["phone.cn=Gus Gone", "phone.ext=5587", "phone.via=voicemail", "phone.opType=ADD"],
                         self.run_map("solvaneSubscriber.opType=ADD", *moved))
        self.assertEqual(["phone.cn=Mo Box", "phone.ext=5510", "phone.via=voicemail"],
                         self.run_map("solvaneSubscriber.opType=MODIFY", "solvaneSubscriber.solvyName=Mo Box",
                                      "solvaneSubscriber.solvyExtension=5510", "solvaneSubscriber.solvySubscriberid=62"))

    def test_a_removal_beside_a_directory_persons_phone_takes_only_its_own(self):
        # Ned's phone is the directory's, at the number vmsim's own mailbox
        # of Hal held until its removal.
        self.store_b(("Ned Next", "5561", "directory"), ("Hal Hold", "5561", "voicemail"))
        self.assertEqual(["phone.cn=Hal Hold", "phone.ext=5561", "phone.opType=DELETED"],
                         self.run_map("solvaneSubscriber.opType=DELETED", "solvaneSubscriber.solvyName=Hal Hold",
                                      "solvaneSubscriber.solvyExtension=5561"))
        # Without the name, nothing there is surely the removed entry's.
        self.assertIsNone(self.run_map("solvaneSubscriber.opType=DELETED", "solvaneSubscriber.solvyExtension=5561"))
        self.assertEqual([], self.published)

    def test_a_persons_entry_at_a_number_takes_the_devices_own_phones_there_away(self):
        # Ivy's mailbox was removed on vmsim while its DSM was down, and Oli,
        # whose phone is the directory's, took her number: the catch-up
        # lists his mailbox there and never her removal. A station's own
        # phone there stays: the switch did not report that number.
        self.store_b(("Oli Next", "5571", "directory"), ("Ivy Hold", "5571", "voicemail"),
                     ("Old Name", "5571", "voicemail"), ("Sam Set", "5571", "switch"))
        self.assertEqual(["phone.cn=Ivy Hold", "phone.ext=5571", "phone.opType=DELETED"],
                         self.run_map("solvaneSubscriber.solvyName=Oli Next", "solvaneSubscriber.solvyExtension=5571",
                                      "solvaneSubscriber.solvySubscriberid=31"))
        self.assertEqual([["phone.cn=Old Name", "phone.ext=5571", "phone.opType=DELETED"]], self.published)
        # His removal there, and the directory's move of him there (a
        # request to vmsim, which may refuse it while Ivy's mailbox holds the
        # number), take nothing of the others.
        del self.published[:]
        cases = [
            ("his removal", ["solvaneSubscriber.opType=DELETED", "solvaneSubscriber.solvyName=Oli Next",
                             "solvaneSubscriber.solvyExtension=5571", "solvaneSubscriber.solvySubscriberid=31"]),
            ("the directory's move", ["solvaneSubscriber.solvyName=Oli Next", "solvaneSubscriber.solvyExtension=5571",
                                      "solvaneSubscriber.solvyExtension.oldValue=5572"]),
        ]
        for what, lines in cases:
            with self.subTest(what):
                self.assertIsNone(self.run_map(*lines))
                self.assertEqual([], self.published)

    def test_a_devices_own_change_store_b_does_not_follow_is_named_in_one_warning(self):
        # Pia's phone is the directory's at 5581; Kai's is store A's contact.
        self.store_b(("Pia Dir", "5581", "directory"), ("Kai Con", "5582", "road"), ("Mo Box", "5589", "voicemail"))
        report = "solvaneSubscriber.solvySubscriberid=41"
        cases = [
            # what, the change, the words its warning holds (None: no warning)
            ("vmsim renamed her mailbox",
             ["solvaneSubscriber.solvyName=Pia New", "solvaneSubscriber.solvyExtension=5581", report],
             ['mailbox "Pia New" at 5581 gets no phone', '"Pia Dir"\'s number, from the directory']),
            ("vmsim moved her mailbox",
             ["solvaneSubscriber.solvyName=Pia Dir", "solvaneSubscriber.solvyExtension=5588", report],
             ['holds the mailbox "Pia Dir" at 5588', 'from the directory, at 5581']),
            ("vmsim removed her mailbox",
             ["solvaneSubscriber.opType=DELETED", "solvaneSubscriber.solvyName=Pia Dir",
              "solvaneSubscriber.solvyExtension=5581", report],
             ['removed the mailbox "Pia Dir" at 5581', 'at 5581, as the other stores do']),
            ("vmsim removed a mailbox of no name at her number",
             ["solvaneSubscriber.opType=DELETED", "solvaneSubscriber.solvyExtension=5581", report],
             ['removed the mailbox at 5581;', '"Pia Dir"\'s, from the directory']),
            ("a rename to a name with a line end, kept on one line",
             ["solvaneSubscriber.solvyName=Pia\nroad_phone: warning: forged", "solvaneSubscriber.solvyExtension=5581",
              report],
             ['mailbox "Pia?road_phone: warning: forged" at 5581']),
            ("a station at a contact's number",
             ["korvathStation.korvName=Front", "korvathStation.korvExtension=5582"],
             ['the switch\'s station "Front" at 5582', '"Kai Con"\'s number, from store A']),
            ("vmsim moved a mailbox whose phone store B no longer holds (its person removed meanwhile)",
             ["solvaneSubscriber.opType=MODIFY", "solvaneSubscriber.solvyName=Gus Gone",
              "solvaneSubscriber.solvyExtension=5587", report],
             ['changed the mailbox "Gus Gone" at 5587; store B holds no phone of it', 'does not add one']),
            ("her mailbox where the directory has her", ["solvaneSubscriber.solvyName=Pia Dir",
                                                         "solvaneSubscriber.solvyExtension=5581", report], None),
            ("the directory's request to move her mailbox", ["solvaneSubscriber.solvyName=Pia Dir",
                                                             "solvaneSubscriber.solvyExtension=5588"], None),
            ("vmsim's own mailbox renamed", ["solvaneSubscriber.solvyName=Mo Two",
                                             "solvaneSubscriber.solvyExtension=5589", report], None),
        ]
        for what, lines, words in cases:
            with self.subTest(what):
                said = io.StringIO()
                with contextlib.redirect_stderr(said):
                    self.run_map(*lines)
                warnings = said.getvalue().splitlines()
                if words is None:
                    self.assertEqual([], warnings)
                    continue
                self.assertEqual(1, len(warnings), warnings)
                self.assertTrue(warnings[0].startswith("road_phone: warning: "), warnings[0])
                for word in words:
                    self.assertIn(word, warnings[0])


if __name__ == "__main__":
    unittest.main()
