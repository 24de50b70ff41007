# The sample road's map from the directory's people, store A's contacts, the
# switch's stations and the voice-mail system's mailboxes to the phones of
# store B (lumbra.ini
# declares it once for each type). The directory is the master of people: a number whose
# phone came from the directory (or from store A) belongs to that person,
# and a station's or mailbox's add, change, rename or removal leaves it
# alone; so too the phone of that person's name, wherever his number went
# (a device may report him at a number the directory moved him from). Any
# other phone of the number is the station's or mailbox's own:
# it follows the rename (the phone under the new name is written, then the
# one under the old name removed) and goes with the removal; beside a
# person's phone at the number, only the removed entry's own name goes.
# A person's station or mailbox the device reports at a number takes the
# device's own phones of other names there away: the device holds one
# entry a number, so those entries are gone from it.
#
# A device's own report that store B does not follow for that reason (a
# person's entry the device moved, renamed or removed itself, or an entry of
# its own at a person's number) is named in one warning line on the
# standard error stream, "road_phone: warning: ..." (the sync engine's
# output, which the run's live view shows).
#
# A contact of store A is a master's entry too, and store B keys its phone
# by the contact's name: a contact named like a directory person (or any
# phone not the contact's own) gets no phone, as store B refuses its add
# with a line, and its later changes and removal leave that phone alone
# (a warning names each), never writing over or deleting it by name.
#
# A person of the directory becomes a phone marked as the directory's. His
# add is written as it is (store B refuses a name it holds, with a line);
# his change or removal writes the phone of his name only when it is his:
# the directory's, or one at his number (the number the change replaces or
# gives him). Any other phone of his name is another entry's (vmsim's own
# mailbox of his name, say): it stays, and a warning names what was not
# written. A changed number carries the number it replaces, so that a
# number taken away (a replace without a value) empties the phone's.
#
# Store B keys a phone by its name and knows nothing of where it came from;
# each phone carries it in "phone.via" ("directory", "switch", "voicemail",
# or the contact's "road"), and this map reads store B's file (storeB.txt
# in the folder NIMBREL_DSM_DATA names) to find the phones of a number.

import os
import sys

import Mirvel

# The source type: its name attribute, its number attribute, the
# "phone.via" its phones carry, the attribute only the device's own
# report of an entry carries (None: every change of the type is one; a
# mailbox change mapped from the directory's person is a request to vmsim,
# not its report, and carries no subscriber id), and the device and its
# entry as warnings name them.
SOURCES = {
    "korvathStation": ("korvName", "korvExtension", "switch", None, ("the switch", "station")),
    "solvaneSubscriber": ("solvyName", "solvyExtension", "voicemail", "solvySubscriberid",
                          ("the voice-mail system", "mailbox")),
}
# Where a person's phone came from, by its "phone.via".
MASTERS = {"directory": "the directory", "road": "store A"}


class ChangeData:
    def __init__(self):
        self.lines = []

    def setCDData(self, lines):
        self.lines = list(lines)

    def getCDData(self):
        return self.lines


def getInputCD():
    return ChangeData()


def store_b_phones():
    """Every phone of store B, each as its attributes."""
    path = os.path.join(os.environ.get("NIMBREL_DSM_DATA", "."), "storeB.txt")
    try:
        with open(path, encoding="utf-8", errors="replace") as store:
            lines = store.read().splitlines()
    except FileNotFoundError:
        return []  # store B holds nothing yet
    phones = []
    for line in lines:
        values = {}
        for part in line.split("|"):
            name, equals, value = part.partition("=")
            if equals and name.startswith("phone."):
                values[name[len("phone."):]] = value
        if values:
            phones.append(values)
    return phones


def phone_change(op, name, number, via):
    lines = ["phone.cn=" + name, "phone.ext=" + number]
    if via:
        lines.append("phone.via=" + via)
    if op:
        lines.append("phone.opType=" + op)
    return lines


def removals(gone, number):
    """The removal of each phone of the number that goes: the first as the
    mapped change, the others published; None when none goes."""
    if not gone:
        return None
    for phone in gone[1:]:
        Mirvel.publish(phone_change("DELETED", phone.get("cn", ""), number, ""))
    mapped = ChangeData()
    mapped.setCDData(phone_change("DELETED", gone[0].get("cn", ""), number, ""))
    return mapped


def warn(text):
    # One line, whatever the names it quotes hold.
    text = "".join(c if c.isprintable() else "?" for c in text)
    try:
        sys.stderr.write("road_phone: warning: " + text + "\n")
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass  # no error stream: the map's work does not depend on it


def master(phone):
    via = phone.get("via", "")
    devices = {source[2]: source[4][0] for source in SOURCES.values()}
    return MASTERS.get(via) or devices.get(via) or via or "another store"


def contact_change(values):
    """A contact's add, change or removal as store B's phone: a change or
    removal of a name whose phone in store B is not the contact's own (its
    add was refused there) leaves that phone alone."""
    op = values.get("opType", "")
    name = values.get("cn", "")
    number = values.get("tel", "")
    via = values.get("via", "") or "road"
    if op != "ADD" and name:
        theirs = [phone for phone in store_b_phones()
                  if phone.get("cn") == name and phone.get("via", "") != via]
        if theirs:
            what = "removal" if op == "DELETED" else "change"
            warn('store A\'s %s of the contact "%s"%s is not written to store B: the phone "%s" there is from '
                 '%s, at %s (the contact\'s add was refused for its name), and it stays' %
                 (what, name, " at " + number if number else "", name, master(theirs[0]),
                  theirs[0].get("ext", "")))
            return None
    lines = ["phone.cn=" + name]
    if "tel" in values:
        lines.append("phone.ext=" + number)
    if op == "ADD":
        lines.append("phone.via=" + via)
    if op in ("ADD", "DELETED"):
        lines.append("phone.opType=" + op)
    mapped = ChangeData()
    mapped.setCDData(lines)
    return mapped


def person_change(values):
    """A directory person's add, change or removal as store B's phone. A
    change or removal writes the phone of his name only when it is his: the
    directory's, or one standing at his number (the number the change
    replaces, or gives him). Another phone of his name (a mailbox's or
    station's own, his add having been refused there for its name) stays."""
    op = values.get("opType", "")
    name = values.get("cn", "")
    number = values.get("telephoneNumber", "")
    replaced = values.get("telephoneNumber.oldValue", "")
    if not name:
        return None  # a change that names no person names no phone
    if op != "ADD":
        his_numbers = {n for n in (number, replaced) if n}
        theirs = [phone for phone in store_b_phones() if phone.get("cn") == name and phone.get("via", "") != "directory"
                  and phone.get("ext", "") not in his_numbers]
        if theirs:
            what = "removal" if op == "DELETED" else "change"
            warn('the directory\'s %s of "%s"%s is not written to store B: the phone "%s" there is from %s, at %s, '
                 'and nothing but its name ties it to him (two people may share a name), so it stays' %
                 (what, name, " at " + number if number else "", name, master(theirs[0]), theirs[0].get("ext", "")))
            return None
    lines = ["phone.cn=" + name]
    if "telephoneNumber" in values:
        lines.append("phone.ext=" + number)
    if op not in ("ADD", "DELETED") and "telephoneNumber.oldValue" in values:
        lines.append("phone.ext.oldValue=" + replaced)
    if op != "DELETED":
        lines.append("phone.via=directory")
    if op in ("ADD", "DELETED"):
        lines.append("phone.opType=" + op)
    mapped = ChangeData()
    mapped.setCDData(lines)
    return mapped


def doMap(cd):
    contact = {}
    person = {}
    for line in cd.getCDData():
        path, equals, value = line.partition("=")
        head, dot, attribute = path.partition(".")
        if equals and dot and head == "contact":
            contact[attribute] = value
        elif equals and dot and head == "user":
            person[attribute] = value
    if contact:
        return contact_change(contact)
    if person:
        return person_change(person)
    source_type = None
    values = {}
    for line in cd.getCDData():
        path, equals, value = line.partition("=")
        head, dot, attribute = path.partition(".")
        if equals and dot and head in SOURCES:
            source_type = head
            values[attribute] = value
    if source_type is None:
        return None
    name_attribute, number_attribute, via, reported_by, (device, entry) = SOURCES[source_type]
    op = values.get("opType", "")
    number = values.get(number_attribute, "")
    name = values.get(name_attribute, "")
    if not number:
        return None  # a change that names no number names no phone
    report = reported_by is None or bool(values.get(reported_by))

    every_phone = store_b_phones()
    phones = [phone for phone in every_phone if phone.get("ext") == number]
    named = [phone for phone in every_phone if name and phone.get("cn") == name]
    persons = [phone for phone in named if phone.get("via", "") != via]
    if persons:
        # The name's phone is another master's and stays. The device holds
        # one entry a number, so where it reports this person's entry, a
        # phone of its own there under another name is one it no longer
        # holds (removed while its DSM was down, the number then taken by
        # this person's entry): it goes.
        if report and op == "DELETED":
            warn('%s removed the %s "%s" at %s; store B keeps "%s"\'s phone, from %s, at %s, as the other stores '
                 'do' % (device, entry, name, number, name, master(persons[0]), persons[0].get("ext", "")))
        elif report and all(phone.get("ext") != number for phone in persons):
            warn('%s holds the %s "%s" at %s; store B keeps "%s"\'s phone, from %s, at %s, as the other stores '
                 'do' % (device, entry, name, number, name, master(persons[0]), persons[0].get("ext", "")))
        if op == "DELETED" or not report:
            return None
        return removals([phone for phone in phones if phone.get("via", "") == via and phone.get("cn", "") != name],
                        number)
    others = [phone for phone in phones if phone.get("via", "") != via]
    if op == "DELETED":
        # Every phone of the number goes when each is this source's own;
        # beside another master's phone there, only the one of the removed
        # entry's own name.
        gone = [phone for phone in phones if name and phone.get("cn") == name] if others else phones
        if report and others and not gone:
            warn('%s removed the %s at %s%s; the phone there is "%s"\'s, from %s, and it stays' %
                 (device, entry, number, ' ("%s")' % name if name else "", others[0].get("cn", ""),
                  master(others[0])))
        return removals(gone, number)
    if others:
        # The number's phone is another master's.
        if report:
            warn('%s\'s %s "%s" at %s gets no phone in store B: %s is "%s"\'s number, from %s, and that phone '
                 'stays' % (device, entry, name, number, number, others[0].get("cn", ""), master(others[0])))
        return None
    if report and op == "MODIFY" and not named and not phones:
        # The device changed an entry store B holds no phone of, by its name
        # or at its number: its phone went (a person's removal crossing the
        # device's move of his entry, say) or its add was refused. A change
        # is no evidence that a phone is due: none is written.
        warn('%s changed the %s "%s" at %s; store B holds no phone of it, by its name or at its number (removed '
             'there, or refused at its add), and a change does not add one' % (device, entry, name, number))
        return None
    if not report and named:
        # A request mapped from a directory person's change, not the
        # device's report: the device's own phone of his name is his only
        # where it stands at the number the request replaces or gives him.
        # Any other is another entry's of his name (vmsim's own mailbox, his
        # add having been refused there): it stays, as his own route to
        # store B says in its warning.
        his_numbers = {n for n in (number, values.get(number_attribute + ".oldValue", "")) if n}
        if all(phone.get("ext", "") not in his_numbers for phone in named):
            return None
    if not name:
        if not phones:
            return None
        name = phones[0].get("cn", "")
    # A renamed station or mailbox: its phone under the old name goes once
    # the one under the new name is written.
    for phone in phones:
        if phone.get("cn", "") != name:
            Mirvel.publish(phone_change("DELETED", phone.get("cn", ""), number, ""))
    mapped = ChangeData()
    mapped.setCDData(phone_change("ADD" if op == "ADD" else "", name, number, via))
    return mapped
