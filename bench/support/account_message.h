// The account sections of the 1.5 KB "ACC_UPDATE" a station sends, shared by
// the benchmarks of the message code and of the relay so that both measure
// the same frame.
#pragma once

#include <string>

namespace kirv::bench {

// "Acc", "Card" and "Purse01" (a balance and the eight meals' period totals),
// as the members of the message without its braces; the caller adds the
// rest of the message and the braces.
inline std::string AccountSections() {
  std::string purse =
      R"({"AccountID":"20315","LimitDate":46752,"Enabled":true,"Balance":85.5,"TransNo":42,"CreateDate":45352.3541666667,"PutRightMoney":0,"PutRightCount":0)";
  for (int meal = 1; meal <= 8; ++meal) {
    std::string n = std::to_string(meal);
    purse += ",\"fcount" + n + "\":" + n + ",\"famount" + n + "\":14.5,\"fcountlimit" + n + "\":3,\"famountlimit" + n +
             "\":50";
  }
  purse += R"(,"fcount_d":1,"famount_d":14.5,"PurseCode":"1","PurseID":"2031501"})";
  return R"("Acc":{"EmpCode":"E0315","Name":"张三","IDCard":"110101199001011234","DeptCode":"0102","ManTypeID":1,"PhoneNo":"13800000000","ConsGroup":255,"ActPwd":"","State":0,"HaveKhWater":0,"Rver":"00000000000A3F20","LastUpdateTimestamp":1733970000000,"AccountID":"20315"},)"
         R"("Card":{"AccountID":"20315","CardTypeID":1,"SerialID":"00001234","CardTransNo":0,"CardState":0,"CardBatchID":0,"CreateDate":45352.3541666667,"LimitDate":46752,"DeleteDate":0,"CardDeposit":20,"SerialNo":"5E3A9C17"},)"
         R"("Purse01":)" +
         purse;
}

}  // namespace kirv::bench
