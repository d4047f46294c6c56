// The statements the service sends to the card database, as its loaders,
// post-processing and scheduled tasks write them ("%s" is the filter slot of
// the three SELECT statements). Tests and benchmarks run them unchanged.
#pragma once

namespace kirv::testing {

// Fixed SQL texts with printf-style slots, filled in two steps: a filter such as kAccountFilter
// takes its value first, and the finished piece then goes into the %s of a SELECT. The filters end
// in AND because a condition always follows the slot, so an empty piece leaves a valid WHERE as
// well. Account 7, for instance, gives "where fAccountID='7' AND fCard_State not in (3,4)". The
// three SELECTs leave out accounts in states 3 and 4 and sort by fAccountID first.
inline constexpr const char* kAccountStatement =
    " SELECT E.*, ISNULL(T.fCons_Group, 255) AS fConsGroup  FROM  (  select fAccountID, fName, fIDCard, fEmployeeCode, "
    "fCard_State, fDept,           fId_TypeId, fMobilePhoneCode, fPassword, fHaveKhWater, rver       from T_B_Employee "
    "WITH (NOLOCK) where %s fCard_State not in (3,4)) E   LEFT JOIN T_B_ManType T WITH (NOLOCK) ON "
    "T.fId_TypeId=E.fId_TypeId  order by e.fAccountID ";
inline constexpr const char* kCardStatement =
    " select P.*, C.fIsMainCard, C.fState from  (SELECT * FROM T_B_Cards WITH (NOLOCK)    where fAccountID in (select "
    "fAccountID                           from T_B_Employee WITH (NOLOCK)                           where %s "
    "fCard_State not in (3,4))) P  LEFT JOIN T_B_CardType C WITH (NOLOCK) ON C.fCardTypeID=P.fCardTypeID  order by "
    "P.fAccountID, c.fIsMainCard desc ";
// Here the slot filters T_B_Purses itself, while the card statement's slot sits in the inner
// select on T_B_Employee.
inline constexpr const char* kPurseStatement =
    "  SELECT * FROM T_B_Purses WITH (NOLOCK)     where %s fAccountID in (select fAccountID                            "
    "  from T_B_Employee WITH (NOLOCK)                              where fCard_State not in (3,4))   order by "
    "fAccountID, fPurseCode ";
inline constexpr const char* kTotalsCall = "EXEC SP_GetEmpSumInfo_Backstage '%s','%s', %d";
inline constexpr const char* kCardFilter = " fSerialNo='%s' AND ";
inline constexpr const char* kAccountFilter = " fAccountID='%s' AND ";
inline constexpr const char* kPurseCodeQuery = "SELECT  * FROM T_B_PurseCode ORDER BY fPurseCode";
inline constexpr const char* kStep1Query = " SELECT TOP 300 * FROM T_C_middle_Step1 ORDER BY fKeyID ";
inline constexpr const char* kStep2Query = " SELECT TOP 300 * FROM T_C_middle_Step2 ORDER BY fKeyID ";
// MIN without GROUP BY gives one row holding NULL when the table is empty, not an empty result.
inline constexpr const char* kBeginDateQuery = "SELECT  MIN(fDate) fSysBeginUseDate FROM T_C_SUM_OPER";
inline constexpr const char* kSumEmpDayQuery =
    "select fParamValue  as [fDate] from T_B_SysParam where fParamName = 'SUM_EMP_DAY'";
inline constexpr const char* kSumSysDayQuery =
    "select fParamValue  as [fDate] from T_B_SysParam where fParamName = 'SUM_SYS_DAY'";

}  // namespace kirv::testing
