/*
 * Holds plain values with no behaviour of its own, so a default-constructed object already
 * describes a type with no special format. The reply reader takes its choices from here: which
 * records to keep, how the entries of an object are named and what is added to their numbers. Some
 * settings act only together with others, such as a selective listing with its attribute name and
 * values.
 */
#pragma once
// The behaviour settings of one switch object type, each named exactly
// like its key in the type's configuration section. Text keys default to
// empty, integers to 0, flags to off; a flag is on only when its value is
// "true" in any case.

#include <string>
#include <vector>

namespace nim::pbx {

struct KorvTypeSettings {
  // Object shape and keys.
  int MaxStaticID = 0;
  int MinStaticID = 0;
  std::string Keys;
  std::string ZEPLName, ZEPLName1, ZEPLName2, ZEPLName3, ZEPLName4;
  // When this is not empty, a displayed record is dropped if it has no value at the handler's test
  // instance path.
  std::string TestByDisplay;
  // When on, the reply reader takes no key from the echo line and keeps a record even if its key
  // is empty.
  bool SingleObject = false;
  bool SingleObjectASpecial = false;
  bool ListAsDisplay = false;
  bool TestAsDisplay = false;
  bool UseCount1InTest = false;
  std::string ListCommand;
  bool WriteSyncList = false;
  bool AarArsFormat = false;
  bool GetListGetKeyFirst = false;
  bool DelayToClient = false;
  // Field counts and lists.
  std::string FIDList;
  std::string FieldList;
  std::string LastFID, LastFID2, LastFIDlist;
  int NumberFields = 0;
  int NumberFieldsInList = 0;
  int NumberFieldsNotInTable = 0;
  std::string FieldValueToIgnore, FieldValueToIgnore1;
  std::string EntryClassName;
  bool SwapFIDwithKeyOnDisp = false;
  bool CdrFeacActivated = false;
  int NumberFieldsNotPopOnDisp = 0;
  std::string NameFieldsNotPopOnDisp;
  // Listing.
  bool ListAllOnSwChange = false;
  int ListAllType = 0;
  bool ListAllDontRemoveAllOnChg = false;
  bool ListAllSelective = false;
  // Query.
  bool QuerySpecial = false;
  int QuerySpecialType = 0;
  int QuerySpecialTABcount = 0;
  bool LDAPfindFIDInstance = false;
  std::string LDAPfindFIDInstanceNum;
  std::string LDAPfindFIDInstanceListCommand;
  // Changes made on the switch.
  bool DeleteAsEmptySpec = false;
  bool DeleteAsEmptyFrmSwitch = false;
  bool DeleteAsEmptySpecNoSpaceVal = false;
  std::string DeleteAsEmptySpecValue;
  int DeleteAsEmptySpecDstart = 0;
  std::string DeleteAsEmptySpecIgnoreFids;
  bool DeleteAsEmptyOneField = false;
  bool RetQryFalseOnList = false;
  bool ConfigAllFormat = false;
  bool ConfigAllFormatEndEntryUseN = false;
  bool ConfigAllFormatEndEntryUseFldNum = false;
  bool RepeatEntry = false;
  int RepeatEntryQualFldNum = 0;
  std::string RepeatEntryQualFldStr;
  bool RepeatFrmLDAPOnAddListAll = false;
  bool RepeatIgnoreNumFieldsNotInTable = false;
  std::vector<std::string> AddSwitchSwapFID;
  std::vector<std::string> DeleteSwitchSwapFID;
  std::string DeleteSwitchAttrFormat;
  bool StaticIDsListAll = false;
  bool StaticIDsListDispAllentries = false;
  int StaticIDsListBeginNewEntryFldNum = 0;
  bool LocationFormat = false;
  std::string ExtraZEPLCommand;
  std::string ExtraZEPLCommandAttrName;
  bool ModSwitchIgnoreKey = false;
  bool ModSwitchListAllStaticIDs = false;
  bool ModSwitchNOqualifier = false;
  bool ModSwitchGetAllEntries = false;
  bool ModSwitchNeedGetAllEntries = false;
  bool ModSwitch2ndQualifRec = false;
  std::string ModSwitchListCommand;
  std::string ModSwitchDispCommand;
  std::string ModSwitchIgnoreData;
  bool ModSwitch2ndCompareQual = false;
  bool ListSelective = false;
  std::string ListSelectiveAttrName;
  // Searched as one text: a record stays in the listing when its attribute value occurs anywhere
  // in it.
  std::string ListSelectiveValues;
  std::string ListSelectiveDispCmdStrip;
  bool SyncEntryNumbering = false;
  int SyncEntryNumberingCap = 0;
  // Element 0 is added to the entry numbers of attributes whose names end in 1, element 1 to those
  // ending in 2, and so on up to 9. The texts are read as decimal numbers.
  std::vector<std::string> SyncEntryNumberingGroupEnd;
  bool SyncEntryNumberingChgLDAP = false;
  std::string NextFieldName;
  bool TurnOffSyncNoObjEmptyLDAP = false;
  // The fields of a list reply are then read as keys, not as attributes.
  bool ListKeyDataOnly = false;
  bool ZEPLaddAsChange = false;
  bool DeleteAsEmpty = false;
};

}  // namespace nim::pbx
