// The protocol's code tables and the data-type table.
//
// Name tables are indexed by code; slot 0 and codes without a name hold "".
// nameOf gives "unknown" for a code beyond the table or an empty slot. All of
// it is constant data, read without locks from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrelda {

using NameTable = std::span<const std::string_view>;

// Indexed by the class code: slot 1 is kMessageClassRequest and slot 2 is kMessageClassResponse,
// and class 0, or 3 and above, names as "unknown" through nameOf.
inline constexpr std::array<std::string_view, 3> MESSAGE_CLASS = {"", "Request", "Response"};

// Slot i names message kind i, matching the kMessageKind constants 1 to 15. With 16 slots, kind 16
// or above is beyond the table, so a new kind needs both a constant and a name here.
inline constexpr std::array<std::string_view, 16> MESSAGE_KIND = {
    "",     "Assign", "Reassign",    "Connect", "Reconnect", "Start",           "Continue",        "Abort",
    "Logoff", "Test", "Config", "AuthMethods", "SSO",     "Elicit",    "ElicitStartResp", "MessageReceived"};

// The kLayout constants below are these slots' indexes: 1, 2, 4 and 5. Slot 3, "Statistic", has no
// constant of its own.
inline constexpr std::array<std::string_view, 6> LAYOUT_TYPE = {"",          "FullContent", "LimitedContent",
                                                                "Statistic", "EndOfList",   "StructContent"};

// Codes 1 to 8 name content kinds; 9 and above fall beyond the 9 slots.
inline constexpr std::array<std::string_view, 9> CONTENT_TYPE = {
    "", "ParamMarker", "RSColumn", "RSSummary", "AGKColumn", "SPParameter", "SPRSColumn", "EstProcTime", "ParamValue"};
// Layout codes of metadata items (LAYOUT_TYPE).
inline constexpr uint16_t kLayoutFullContent = 1;
// Each kLayout value is a LAYOUT_TYPE index, so LAYOUT_TYPE[kLayoutLimitedContent] is
// "LimitedContent".
inline constexpr uint16_t kLayoutLimitedContent = 2;
inline constexpr uint16_t kLayoutEndOfList = 4;
// 5 is the last LAYOUT_TYPE slot; a layout code of 6 or more names as "unknown".
inline constexpr uint16_t kLayoutStructContent = 5;
// The bytes of yes/no option fields.
inline constexpr uint8_t kOptionNo = 'N';
// Option bytes hold these characters, not 0 or 1.
inline constexpr uint8_t kOptionYes = 'Y';

// Has 216 slots for codes 0 to 215: the highest flavor constant below, PCLINLINELOBRESPONSE, is
// 215, the last slot.
extern const std::array<std::string_view, 216> FLAVOR;
// 251 slots cover activity codes 0 to 250; a larger code names as "unknown".
extern const std::array<std::string_view, 251> ACTIVITY;

// Message classes (header byte 1, bits 0-6) and kinds (header byte 2).
inline constexpr uint8_t kMessageClassRequest = 1;
// These equal the MESSAGE_CLASS slots, so MESSAGE_CLASS[kMessageClassResponse] is "Response".
inline constexpr uint8_t kMessageClassResponse = 2;

// Kinds follow MESSAGE_KIND slot for slot: MESSAGE_KIND[kMessageKindElicit], slot 13, is "Elicit".
inline constexpr uint8_t kMessageKindAssign = 1;
inline constexpr uint8_t kMessageKindReassign = 2;
inline constexpr uint8_t kMessageKindConnect = 3;
inline constexpr uint8_t kMessageKindReconnect = 4;
inline constexpr uint8_t kMessageKindStart = 5;
inline constexpr uint8_t kMessageKindContinue = 6;
inline constexpr uint8_t kMessageKindAbort = 7;
inline constexpr uint8_t kMessageKindLogoff = 8;
inline constexpr uint8_t kMessageKindTest = 9;
inline constexpr uint8_t kMessageKindConfig = 10;
inline constexpr uint8_t kMessageKindAuthMethods = 11;
inline constexpr uint8_t kMessageKindSSO = 12;
inline constexpr uint8_t kMessageKindElicit = 13;
inline constexpr uint8_t kMessageKindElicitStartResp = 14;
// The highest kind, 15, is the last slot of MESSAGE_KIND.
inline constexpr uint8_t kMessageKindMessageReceived = 15;

// Parcel flavors by name.
inline constexpr uint16_t PCLREQUEST = 1;
// Flavors run upwards from 1 with gaps, and each stays below 0x8000. Because parcelFlavor ignores
// bit 15, a code of 0x8001 could not be told apart from 1.
inline constexpr uint16_t PCLRUNSTARTUP = 2;
inline constexpr uint16_t PCLDATA = 3;
inline constexpr uint16_t PCLRESP = 4;
inline constexpr uint16_t PCLKEEPRESP = 5;
inline constexpr uint16_t PCLABORT = 6;
inline constexpr uint16_t PCLCANCEL = 7;
inline constexpr uint16_t PCLSUCCESS = 8;
inline constexpr uint16_t PCLFAILURE = 9;
inline constexpr uint16_t PCLRECORD = 10;
inline constexpr uint16_t PCLENDSTATEMENT = 11;
inline constexpr uint16_t PCLENDREQUEST = 12;
inline constexpr uint16_t PCLFMREQ = 13;
inline constexpr uint16_t PCLFMRUNSTARTUP = 14;
inline constexpr uint16_t PCLVALUE = 15;
inline constexpr uint16_t PCLNULLVALUE = 16;
inline constexpr uint16_t PCLOK = 17;
inline constexpr uint16_t PCLFIELD = 18;
inline constexpr uint16_t PCLNULLFIELD = 19;
inline constexpr uint16_t PCLTITLESTART = 20;
inline constexpr uint16_t PCLTITLEEND = 21;
inline constexpr uint16_t PCLFORMATSTART = 22;
inline constexpr uint16_t PCLFORMATEND = 23;
inline constexpr uint16_t PCLSIZESTART = 24;
inline constexpr uint16_t PCLSIZEEND = 25;
inline constexpr uint16_t PCLSIZE = 26;
inline constexpr uint16_t PCLRECSTART = 27;
inline constexpr uint16_t PCLRECEND = 28;
inline constexpr uint16_t PCLPROMPT = 29;
inline constexpr uint16_t PCLENDPROMPT = 30;
inline constexpr uint16_t PCLREWIND = 31;
inline constexpr uint16_t PCLNOP = 32;
inline constexpr uint16_t PCLWITH = 33;
inline constexpr uint16_t PCLPOSITION = 34;
inline constexpr uint16_t PCLENDWITH = 35;
inline constexpr uint16_t PCLLOGON = 36;
inline constexpr uint16_t PCLLOGOFF = 37;
inline constexpr uint16_t PCLRUN = 38;
inline constexpr uint16_t PCLRUNRESP = 39;
inline constexpr uint16_t PCLUCABORT = 40;
inline constexpr uint16_t PCLHOSTSTART = 41;
inline constexpr uint16_t PCLCONFIG = 42;
inline constexpr uint16_t PCLCONFIGRESP = 43;
inline constexpr uint16_t PCLSTATUS = 44;
inline constexpr uint16_t PCLIFPSWITCH = 45;
inline constexpr uint16_t PCLPOSSTART = 46;
inline constexpr uint16_t PCLPOSEND = 47;
inline constexpr uint16_t PCLBULKRESP = 48;
inline constexpr uint16_t PCLERROR = 49;
inline constexpr uint16_t PCLDATE = 50;
inline constexpr uint16_t PCLROW = 51;
inline constexpr uint16_t PCLHUTCREDBS = 52;
inline constexpr uint16_t PCLHUTDBLK = 53;
inline constexpr uint16_t PCLHUTDELTBL = 54;
inline constexpr uint16_t PCLHUTINSROW = 55;
inline constexpr uint16_t PCLHUTRBLK = 56;
inline constexpr uint16_t PCLHUTSNDBLK = 57;
inline constexpr uint16_t PCLENDACCLOG = 58;
inline constexpr uint16_t PCLHUTRELDBCLK = 59;
inline constexpr uint16_t PCLHUTNOP = 60;
inline constexpr uint16_t PCLHUTBLD = 61;
inline constexpr uint16_t PCLHUTBLDRSP = 62;
inline constexpr uint16_t PCLHUTGETDDT = 63;
inline constexpr uint16_t PCLHUTGETDDTRSP = 64;
inline constexpr uint16_t PCLHUTIDx = 65;
inline constexpr uint16_t PCLHUTIDxRsp = 66;
inline constexpr uint16_t PCLFIELDSTATUS = 67;
inline constexpr uint16_t PCLINDICDATA = 68;
inline constexpr uint16_t PCLINDICREQ = 69;
inline constexpr uint16_t PCLINDSTATREQ = 70;
inline constexpr uint16_t PCLDATAINFO = 71;
inline constexpr uint16_t PCLIVRUNSTARTUP = 72;
inline constexpr uint16_t PCLHUTRECVY = 73;
inline constexpr uint16_t PCLHUTRECVYRSP = 74;
inline constexpr uint16_t PCLHUTAEN = 75;
inline constexpr uint16_t PCLHUTAENRSP = 76;
inline constexpr uint16_t PCLHUTEVT = 77;
inline constexpr uint16_t PCLHUTUEV = 78;
inline constexpr uint16_t PCLHUTMED = 79;
inline constexpr uint16_t PCLCLEANUP = 80;
inline constexpr uint16_t PCLHUTSTBL = 81;
inline constexpr uint16_t PCLHUTSTBLRSP = 82;
inline constexpr uint16_t PCLHUTBKDN = 83;
inline constexpr uint16_t PCLHUTBKDNRSP = 84;
inline constexpr uint16_t PCLOPTIONS = 85;
inline constexpr uint16_t PCLPREPINFO = 86;
inline constexpr uint16_t PCLIMPLOGON = 87;
inline constexpr uint16_t PCLCONNECT = 88;
inline constexpr uint16_t PCLLSN = 89;
inline constexpr uint16_t PCLHUTCKDMPDONE = 90;
// Codes 91 to 99 have no constant here; numbering resumes at 100.
inline constexpr uint16_t PCLASSIGN = 100;
inline constexpr uint16_t PCLASSIGNRSP = 101;
inline constexpr uint16_t PCLMATCHTAG = 102;
inline constexpr uint16_t PCLERECDATA = 103;
inline constexpr uint16_t PCLEINDDATA = 104;
inline constexpr uint16_t PCLERRORCNT = 105;
inline constexpr uint16_t PCLSESSINFO = 106;
inline constexpr uint16_t PCLSESSINFORESP = 107;
inline constexpr uint16_t PCLHUTM3FBPROC = 108;
inline constexpr uint16_t PCLHUTP90FBPROC = 109;
inline constexpr uint16_t PCLHUTM3FBSTID = 110;
inline constexpr uint16_t PCLHUTP90FBSTID = 111;
inline constexpr uint16_t PCLHUTM3CLUSTER = 112;
inline constexpr uint16_t PCLHUTP90CLUSTER = 113;
inline constexpr uint16_t PCLSESSOPT = 114;
inline constexpr uint16_t PCLVOTEREQUEST = 115;
inline constexpr uint16_t PCLVOTETERM = 116;
inline constexpr uint16_t PCLCMMT2PC = 117;
inline constexpr uint16_t PCLABRT2PC = 118;
inline constexpr uint16_t PCLFORGET = 119;
inline constexpr uint16_t PCLCURSORHOST = 120;
inline constexpr uint16_t PCLCURSORDBC = 121;
inline constexpr uint16_t PCLFLAGGER = 122;
// Codes 123 and 124 are skipped.
inline constexpr uint16_t PCLPREPINFOX = 125;
inline constexpr uint16_t PCLSESSINFOX = 126;
inline constexpr uint16_t PCLSESSINFORESPX = 127;
inline constexpr uint16_t PCLMULTITSR = 128;
inline constexpr uint16_t PCLSPOPTIONS = 129;
inline constexpr uint16_t PCLSSOAUTHREQ = 130;
inline constexpr uint16_t PCLSSOAUTHRESP = 131;
inline constexpr uint16_t PCLSSOREQ = 132;
inline constexpr uint16_t PCLSSODOMAIN = 133;
inline constexpr uint16_t PCLSSORESP = 134;
inline constexpr uint16_t PCLSSOAUTHINFO = 135;
inline constexpr uint16_t PCLUSERNAMEREQ = 136;
inline constexpr uint16_t PCLUSERNAMERESP = 137;
inline constexpr uint16_t PCLXSESSINFOREQ = 138;
inline constexpr uint16_t PCLXSESSINFORESP = 139;
inline constexpr uint16_t PCLMULTIPARTDATA = 140;
inline constexpr uint16_t PCLENDMULTIPARTDATA = 141;
inline constexpr uint16_t PCLMULTIPARTINDICDATA = 142;
inline constexpr uint16_t PCLENDMULTIPARTINDICDATA = 143;
inline constexpr uint16_t PCLMULTIPARTRECORD = 144;
inline constexpr uint16_t PCLENDMULTIPARTRECORD = 145;
inline constexpr uint16_t PCLDATAINFOX = 146;
inline constexpr uint16_t PCLMUTIPARTRUNSTARTUP = 147;
inline constexpr uint16_t PCLMULTIPARTREQ = 148;
inline constexpr uint16_t PCLELICITDATAMAILBOX = 149;
inline constexpr uint16_t PCLELICITDATA = 150;
inline constexpr uint16_t PCLELICITFILE = 151;
inline constexpr uint16_t PCLELICITDATARECEIVED = 152;
inline constexpr uint16_t PCLBIGRESP = 153;
inline constexpr uint16_t PCLBIGKEEPRESP = 154;
inline constexpr uint16_t PCLHUTLOB = 155;
inline constexpr uint16_t PCLHUTLOBRSP = 156;
inline constexpr uint16_t PCLSETPOSITION = 157;
inline constexpr uint16_t PCLROWPOSITION = 158;
inline constexpr uint16_t PCLOFFSETPOSITION = 159;
inline constexpr uint16_t PCLEXTLOGON = 160;
inline constexpr uint16_t PCLDIRROLE = 161;
inline constexpr uint16_t PCLDIRPROFILE = 162;
inline constexpr uint16_t PCLAUTHINFO = 163;
inline constexpr uint16_t PCLERRORINFO = 164;
inline constexpr uint16_t PCLGTWCONFIG = 165;
inline constexpr uint16_t PCLCLIENTCONFIG = 166;
inline constexpr uint16_t PCLAUTHMECH = 167;
inline constexpr uint16_t PCLINTSP = 168;
inline constexpr uint16_t PCLSTATEMENTINFO = 169;
inline constexpr uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr uint16_t PCLRESULTSUMMARY = 171;
inline constexpr uint16_t PCLRESULTSET = 172;
inline constexpr uint16_t PCLWALFLUSH = 173;
inline constexpr uint16_t PCLWAITFLUSH = 174;
inline constexpr uint16_t PCLRESULTSETCURPOS = 175;
inline constexpr uint16_t PCLELICTDATABYNAME = 176;
inline constexpr uint16_t PCLWALFLUSH_RRR_LAST = 177;
inline constexpr uint16_t PCLWALFLUSH_RRR = 178;
inline constexpr uint16_t PCLRESULTSETSELECTION = 179;
inline constexpr uint16_t PCLLOGONFAILRSN = 180;
// Codes 181 to 185 are skipped.
inline constexpr uint16_t PCLAUTHINFOEON = 186;
// Codes 187 and 188 are skipped.
inline constexpr uint16_t PCLCLIENTATTRIBUTES = 189;
inline constexpr uint16_t PCLFETCHROWCOUNT = 190;
inline constexpr uint16_t PCLDATAINFOSP = 191;
inline constexpr uint16_t PCLSTMTERROR = 192;
inline constexpr uint16_t PCLHOSTSUPPORT = 193;
inline constexpr uint16_t PCLSESSIONSTATUS = 194;
inline constexpr uint16_t PCLSESSIONSTATUSRESP = 195;
inline constexpr uint16_t PCLCONTINUECONTEXT = 196;
inline constexpr uint16_t PCLCONTROLDATASTART = 197;
inline constexpr uint16_t PCLCONTROLDATAEND = 198;
inline constexpr uint16_t PCLCORRELATIONTAG = 199;
inline constexpr uint16_t PCLRECOVERABLEPROTOCOL = 200;
inline constexpr uint16_t PCLREDRIVE = 201;
inline constexpr uint16_t PCLACKREQUESTED = 202;
inline constexpr uint16_t PCLOVERRIDEDBGENVALUES = 203;
inline constexpr uint16_t PCLREDRIVESUPPORTED = 204;
inline constexpr uint16_t PCLSTMTSTATUS = 205;
inline constexpr uint16_t PCLSECURITYPOLICY = 206;
inline constexpr uint16_t PCLPROXYSECURITYPOLICY = 207;
inline constexpr uint16_t PCLSECURITYUSED = 208;
inline constexpr uint16_t PCLMESSAGEAUDITINFO = 209;
inline constexpr uint16_t PCLGTWHOSTGROUP = 210;
inline constexpr uint16_t PCLPROXYCONFIG = 211;
inline constexpr uint16_t PCLSECUREATTRIBUTE = 212;
inline constexpr uint16_t PCLCONTROLDATASUPPORTEDBYDBS = 213;
inline constexpr uint16_t PCLRECOVERABLENPSUPPORTED = 214;
// This is the last slot of FLAVOR; a higher flavor falls beyond its 216 slots.
inline constexpr uint16_t PCLINLINELOBRESPONSE = 215;

// The table's text for the code, or "unknown".
std::string_view nameOf(NameTable table, uint64_t uCode);

// Example: 0x8008 and 0x0008 both name flavor 8, PCLSUCCESS.
std::string_view parcelFlavor(uint16_t uFlavor);  // bit 15 (the alternate header) is ignored
std::string_view activityType(uint16_t uActivity);
std::string_view layoutType(uint16_t uLayout);
std::string_view contentType(uint16_t uContent);

// A raw data-type code folded onto the table: minus 500 from 900 upwards,
// then with its two lowest bits cleared.
constexpr uint16_t cookedDataType(uint16_t uRaw) {
  // Codes of 900 and up lose 500: raw 901 becomes 401 and then 400 below, while raw 449 stays 449
  // here and becomes 448 below. Codes 500 to 899 are not shifted, so 901 and 401 fold onto one
  // entry.
  uint16_t u = uRaw >= 900 ? uint16_t(uRaw - 500) : uRaw;
  // Clearing bits 0 and 1 folds each run of four codes onto its first: 448, 449, 450 and 451 all
  // give 448.
  return uint16_t(u & ~3u);
}

// Holds the facts kept for one cooked data-type code, as dataTypeInfo returns them.
struct DataTypeInfo {
  // This is the byte count of the length field before a value; 0 means the value has a fixed size.
  uint8_t uLengthPrefixBytes = 0;  // 0 (fixed size), 1, 2 or 8
  bool bVariableLength = false;
  bool bPrecisionScale = false;
  bool bBindValueType = false;
  // The defaults equal what dataTypeInfo returns for an unknown code, so a default-constructed
  // value reads as unknown.
  std::string_view sTypeName = "unknown";
};

// The facts of a cooked data-type code; unknown codes give 0, no, no, no, "unknown".
DataTypeInfo dataTypeInfo(uint16_t uCookedDataType);

// True for the statement kinds whose response may carry a result set of messages.
bool messagesResultSet(uint16_t uActivity);

// True for the statement kinds that produce a result set.
bool resultSetExpected(uint16_t uActivity);

// Warning codes that are raised as errors (5526, 5603, 7980), and error codes
// that are only warnings (3514, 3747).
constexpr bool warningIsReallyError(uint16_t uWarningCode) {
  // These three arrive as warnings but are raised as errors; any other warning code stays a
  // warning.
  return uWarningCode == 5526 || uWarningCode == 5603 || uWarningCode == 7980;
}
// The reverse: these two error codes are handled as warnings, and every other error code stays an
// error.
constexpr bool errorIsReallyWarning(uint16_t uErrorCode) { return uErrorCode == 3514 || uErrorCode == 3747; }

}  // namespace ostrelda
