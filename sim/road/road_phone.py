# The sample road's map from the switch's stations and the voice-mail
# system's mailboxes to the phones of store B (lumbra.ini declares it once
# for each type). The directory is the master of people: a number whose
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
# Store B keys a phone by its name and knows nothing of where it came from;
# each phone carries it in "phone.via" ("directory", "switch", "voicemail",
# or the contact's "road"), and this map reads store B's file (storeB.txt
# in the folder NIMBREL_DSM_DATA names) to find the phones of a number.

import os

import Mirvel

# The source type: its name attribute, its number attribute, the
# "phone.via" its phones carry, and the attribute only the device's own
# report of an entry carries (None: every change of the type is one; a
# mailbox change mapped from the directory's person is a request to vmsim,
# not its report, and carries no subscriber id).
SOURCES = {
    "korvathStation": ("korvName", "korvExtension", "switch", None),
    "solvaneSubscriber": ("solvyName", "solvyExtension", "voicemail", "solvySubscriberid"),
}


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


def doMap(cd):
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
    name_attribute, number_attribute, via, reported_by = SOURCES[source_type]
    op = values.get("opType", "")
    number = values.get(number_attribute, "")
    name = values.get(name_attribute, "")
    if not number:
        return None  # a change that names no number names no phone

    every_phone = store_b_phones()
    phones = [phone for phone in every_phone if phone.get("ext") == number]
    named = [phone for phone in every_phone if name and phone.get("cn") == name]
    if any(phone.get("via", "") != via for phone in named):
        # The name's phone is another master's and stays. The device holds
        # one entry a number, so where it reports this person's entry, a
        # phone of its own there under another name is one it no longer
        # holds (removed while its DSM was down, the number then taken by
        # this person's entry): it goes.
        if op == "DELETED" or (reported_by is not None and not values.get(reported_by)):
            return None
        return removals([phone for phone in phones if phone.get("via", "") == via and phone.get("cn", "") != name],
                        number)
    others = any(phone.get("via", "") != via for phone in phones)
    if op == "DELETED":
        # Every phone of the number goes when each is this source's own;
        # beside another master's phone there, only the one of the removed
        # entry's own name.
        return removals([phone for phone in phones if name and phone.get("cn") == name] if others else phones,
                        number)
    if others:
        return None  # the number's phone is another master's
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
