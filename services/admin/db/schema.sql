-- The administration database. Portable SQL: TEXT columns (never VARCHAR(n),
-- so no binder cuts a value), INTEGER flags 0/1, BLOB for the scrambled
-- profiles. Columns stand in the order the record sets bind them. Text
-- compares and sorts byte for byte (the default collation).
-- One statement per ";"-terminated block; the installer runs them in order.

CREATE TABLE Configurations (
  ConfigurationID TEXT,
  Section TEXT,
  Key TEXT,
  Value TEXT
);
CREATE INDEX Configurations_ConfigurationID ON Configurations (ConfigurationID);

CREATE TABLE Configurations_DSM (
  ConfigurationID TEXT,
  Section TEXT,
  Key TEXT,
  Value TEXT
);
CREATE INDEX Configurations_DSM_ConfigurationID ON Configurations_DSM (ConfigurationID);

CREATE TABLE DSInfo (
  DSMName TEXT,
  DSType TEXT,
  Host TEXT,
  HostIP TEXT,
  Marker TEXT,
  Server TEXT,
  HostLocation TEXT,
  DeviceName TEXT,
  DeviceLocation TEXT,
  AutoRun INTEGER,
  ConfigurationID TEXT
);
CREATE INDEX DSInfo_DSMName ON DSInfo (DSMName);

CREATE TABLE DSTypes (
  DSType TEXT,
  Note TEXT
);
CREATE INDEX DSTypes_DSType ON DSTypes (DSType);

CREATE TABLE DeviceProtocol (
  DSType TEXT,
  RequiredSections TEXT,
  RequiredKeys TEXT,
  Indexed INTEGER,
  Comment TEXT
);
CREATE INDEX DeviceProtocol_DSType ON DeviceProtocol (DSType);

CREATE TABLE SE (
  RouterName TEXT,
  Marker TEXT,
  Server TEXT,
  Host TEXT,
  HostIP TEXT,
  ConfigurationID TEXT
);

CREATE TABLE reftab (
  Scope TEXT,
  major_code TEXT,
  minor_code TEXT,
  value TEXT
);
CREATE INDEX reftab_Key ON reftab (Scope, major_code, minor_code);

CREATE TABLE GWTypeDefs (
  TypeName TEXT,
  Version TEXT,
  NativeTypeName TEXT,
  NativeVersion TEXT,
  Owner TEXT
);

CREATE TABLE GWAttributes (
  TypeName TEXT,
  Version TEXT,
  AttributeName TEXT,
  Comment TEXT,
  bKey INTEGER
);
CREATE INDEX GWAttributes_Type ON GWAttributes (TypeName, Version);

CREATE TABLE MailTargets (
  IDNumber INTEGER,
  Name TEXT,
  Address TEXT,
  Type INTEGER,
  Severity INTEGER,
  SourceClass TEXT,
  SourceID TEXT
);

-- MessageID keeps the order of arrival: the oldest message has the lowest.
CREATE TABLE GWMessages (
  MessageID INTEGER PRIMARY KEY,
  Message TEXT
);

CREATE TABLE SEC (
  USEC BLOB,
  PSEC BLOB,
  RSEC BLOB
);

CREATE TABLE GWEvents (
  EventID INTEGER,
  EventName TEXT,
  EventDesc TEXT,
  DateTimeStr TEXT,
  IncrementInterval INTEGER,
  ReportToMailbox TEXT,
  Enabled INTEGER
);
CREATE INDEX GWEvents_EventID ON GWEvents (EventID);

CREATE TABLE GWEventGroups (
  EventID INTEGER,
  GroupID INTEGER,
  Asynchronous INTEGER
);
CREATE INDEX GWEventGroups_EventID ON GWEventGroups (EventID);

CREATE TABLE GWEventItems (
  EventID INTEGER,
  GroupID INTEGER,
  ItemID INTEGER,
  ActionCode INTEGER,
  DeviceName TEXT,
  DeviceClass TEXT,
  CriticalItem INTEGER,
  EnabledItem INTEGER,
  ArgString TEXT
);
CREATE INDEX GWEventItems_EventID ON GWEventItems (EventID);
