# A sample Python map of the sync engine: it turns a change of the type
# "Person" into a change of the type "Mailbox". The engine runs it when its
# configuration declares it in the section "maps":
#
#   [maps]
#   1=person_to_mailbox.py,0,Person,Mailbox,1
#
# The script lies beside the programs (the engine's module path). The engine
# reads it again for every change, so an edit takes effect on the next one.
#
# A map script offers getInputCD(), which answers an object that takes the
# change's lines through setCDData(lines), and doMap(cd), which answers None
# (no mapped change) or an object whose getCDData() answers the new lines.
# Each line is a path, "=" and a value, such as "Person.cn=Ann Smith".

import PyLookUp


class ChangeData:
    def __init__(self):
        self.lines = []

    def setCDData(self, lines):
        self.lines = list(lines)

    def getCDData(self):
        return self.lines


def getInputCD():
    return ChangeData()


def doMap(cd):
    values = {}
    for line in cd.getCDData():
        path, equals, value = line.partition("=")
        if equals and path.startswith("Person."):
            values[path[len("Person."):]] = value
    if "opType" not in values:
        return None  # not a Person change: nothing to map

    mapped = ChangeData()
    lines = ["Mailbox." + name + "=" + value for name, value in values.items()]
    # The mailbox class of a department comes from the reference data
    # (scope "mailbox", major code "department"); " " means there is none.
    department = values.get("department", "")
    if department:
        mailbox_class = PyLookUp.lookup("mailbox", "department", department)
        if mailbox_class != " ":
            lines.append("Mailbox.class=" + mailbox_class)
    mapped.setCDData(lines)
    return mapped
