// The T-SQL rewriter for the development database, as a table of cases.
#include "db/tsql_rewriter.h"

#include <gtest/gtest.h>

namespace kirv {
namespace {

TEST(TSqlRewriter, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Table hints go, with the blank before them.
      {"SELECT * FROM T WITH (NOLOCK) where a=1", "SELECT * FROM T where a=1"},
      {"select * from T with(nolock)", "select * from T"},
      {"SELECT * FROM T WITH (NOLOCK, READPAST) X", "SELECT * FROM T X"},
      // A common table expression is not a hint list.
      {"WITH c AS (SELECT 1) SELECT * FROM c", "WITH c AS (SELECT 1) SELECT * FROM c"},
      // TOP moves to the end of its own query level, before trailing blanks.
      {" SELECT TOP 300 * FROM T_C_middle_Step1 ORDER BY fKeyID ",
       " SELECT * FROM T_C_middle_Step1 ORDER BY fKeyID LIMIT 300 "},
      {"SELECT TOP (5) a FROM t", "SELECT a FROM t LIMIT 5"},
      {"SELECT DISTINCT TOP 2 a FROM t", "SELECT DISTINCT a FROM t LIMIT 2"},
      {"SELECT a FROM (SELECT TOP 1 a FROM t ORDER BY a) x WHERE a > 0",
       "SELECT a FROM (SELECT a FROM t ORDER BY a LIMIT 1) x WHERE a > 0"},
      {"SELECT TOP 1 a FROM t; SELECT TOP 2 b FROM u", "SELECT a FROM t LIMIT 1; SELECT b FROM u LIMIT 2"},
      {"SELECT top FROM t", "SELECT top FROM t"},  // a column named top
      // ISNULL( becomes COALESCE(; the name alone stays.
      {"SELECT ISNULL(T.fCons_Group, 255) AS g", "SELECT COALESCE(T.fCons_Group, 255) AS g"},
      {"SELECT isnull (a,0), isnull_flag FROM t", "SELECT COALESCE (a,0), isnull_flag FROM t"},
      // EXEC becomes a set-returning call.
      {"EXEC SP_GetEmpSumInfo_Backstage '2026-01-01','', 0",
       "SELECT * FROM SP_GetEmpSumInfo_Backstage('2026-01-01','', 0)"},
      {"exec dbo.P @Date = '2026-01-01', @Flag=1", "SELECT * FROM dbo.P(Date => '2026-01-01', Flag => 1)"},
      {"EXECUTE P", "SELECT * FROM P()"},
      {"EXEC P 1 ", "SELECT * FROM P(1) "},
      // Brackets go.
      {"select fParamValue  as [fDate] from T_B_SysParam", "select fParamValue  as fDate from T_B_SysParam"},
      {"SELECT [a]]b] FROM [T]", "SELECT a]b FROM T"},
      // Literals and comments are never touched.
      {"SELECT 'WITH (NOLOCK) TOP 3 ISNULL( [x]' FROM t", "SELECT 'WITH (NOLOCK) TOP 3 ISNULL( [x]' FROM t"},
      {"SELECT 'it''s [x]', N'[y]' FROM t -- TOP 5 [z]\n", "SELECT 'it''s [x]', N'[y]' FROM t -- TOP 5 [z]\n"},
      {"SELECT /* WITH (NOLOCK) */ a FROM t", "SELECT /* WITH (NOLOCK) */ a FROM t"},
      {"SELECT \"[x]\" FROM t", "SELECT \"[x]\" FROM t"},
      // Chinese text passes as it is.
      {"SELECT '张三' AS [名字]", "SELECT '张三' AS 名字"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteTSqlForPostgres(c.in), c.out) << c.in;
}

TEST(TSqlRewriter, UnbalancedTextDoesNotCrash) {
  for (const char* text : {"SELECT TOP 3 (a FROM t", "SELECT a) FROM t", "'open", "[open", "/* open", "EXEC", "TOP"}) {
    EXPECT_NO_THROW(RewriteTSqlForPostgres(text)) << text;
  }
}

}  // namespace
}  // namespace kirv
