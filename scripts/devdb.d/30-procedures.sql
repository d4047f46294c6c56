-- The stored procedures of the card system, as functions with the T-SQL
-- parameter names without "@" (keyid, ret, date, bdate, edate).

-- Moves a refused staging record to the error table and removes it from its
-- stage, so that refused records cannot fill every batch of the stage.
CREATE FUNCTION kirv_refuse_staging(stage integer, key bigint, code integer) RETURNS integer
LANGUAGE plpgsql AS $$
BEGIN
  IF stage = 2 THEN
    INSERT INTO T_C_middle_Error (fStage, fRet, fKeyID, fUserCardID, fAccountID, ffRecKey, fAmount, fCreateTime)
      SELECT 2, code, fKeyID, fUserCardID, fAccountID, ffRecKey, fAmount, fCreateTime
      FROM T_C_middle_Step1 WHERE fKeyID = key;
    DELETE FROM T_C_middle_Step1 WHERE fKeyID = key;
  ELSE
    INSERT INTO T_C_middle_Error (fStage, fRet, fKeyID, fUserCardID, fAccountID, ffRecKey, fAmount, fCreateTime)
      SELECT 3, code, fKeyID, fUserCardID, fAccountID, ffRecKey, fAmount, fCreateTime
      FROM T_C_middle_Step2 WHERE fKeyID = key;
    DELETE FROM T_C_middle_Step2 WHERE fKeyID = key;
  END IF;
  RETURN code;
END $$;

-- The two stage procedures UP_InsertOnLineRecord_Step2 and _Step3 are in
-- 50-staging.sql, with the staging columns they accept.

-- Moves a summary mark forward (never back).
CREATE FUNCTION kirv_advance_sum_mark(mark varchar, day date) RETURNS void LANGUAGE sql AS $$
  INSERT INTO T_B_SysParam (fParamName, fParamValue) VALUES (mark, to_char(day, 'YYYY-MM-DD'))
  ON CONFLICT (fParamName) DO UPDATE SET fParamValue = to_char(day, 'YYYY-MM-DD')
    WHERE T_B_SysParam.fParamValue IS NULL OR T_B_SysParam.fParamValue !~ '^\d{4}-\d{2}-\d{2}'
       OR T_B_SysParam.fParamValue::date < day;
$$;

-- A day given as "YYYY-MM-DD"; anything else is an error the caller sees.
CREATE FUNCTION kirv_parse_day(text varchar) RETURNS date LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF text IS NULL OR text !~ '^\d{4}-\d{2}-\d{2}$' THEN
    RAISE EXCEPTION 'invalid day "%" (YYYY-MM-DD expected)', text;
  END IF;
  RETURN text::date;
END $$;

-- Per-account balance summary of one day; advances SUM_EMP_DAY.
CREATE FUNCTION SP_REBUILD_SUM_EMP_DAY(date varchar) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  day date := kirv_parse_day($1);
BEGIN
  DELETE FROM T_C_SUM_EMP_DAY WHERE fDate = day;
  INSERT INTO T_C_SUM_EMP_DAY (fDate, fAccountID, fPurseCode, fCount, fAmount, fBalance)
    SELECT day, p.fAccountID, p.fPurseCode, count(r.fRecID), COALESCE(sum(r.fAmount), 0), p.fBalance
    FROM T_B_Purses p
    JOIN T_C_ConsRecord r ON r.fAccountID = p.fAccountID AND r.fPurseCode = p.fPurseCode
         AND r.fCreateTime >= day AND r.fCreateTime < day + 1 AND r.fRecType = 1
    GROUP BY p.fAccountID, p.fPurseCode, p.fBalance;
  PERFORM kirv_advance_sum_mark('SUM_EMP_DAY', day);
END $$;

-- Per-device summary of a day range.
CREATE FUNCTION SP_REBUILD_SUM_POS(bdate varchar, edate varchar) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  b date := kirv_parse_day($1);
  e date := kirv_parse_day($2);
BEGIN
  DELETE FROM T_C_SUM_POS WHERE fDate >= b AND fDate < e + 1;
  INSERT INTO T_C_SUM_POS (fDate, fPosID, fCount, fAmount)
    SELECT r.fCreateTime::date, r.fPosID, count(*), sum(r.fAmount)
    FROM T_C_ConsRecord r WHERE r.fCreateTime >= b AND r.fCreateTime < e + 1 AND r.fRecType = 1
    GROUP BY 1, 2;
END $$;

-- Per-operator summary of a day range.
CREATE FUNCTION SP_REBUILD_SUM_OPER(bdate varchar, edate varchar) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  b date := kirv_parse_day($1);
  e date := kirv_parse_day($2);
BEGIN
  DELETE FROM T_C_SUM_OPER WHERE fDate >= b AND fDate < e + 1;
  INSERT INTO T_C_SUM_OPER (fDate, fOperID, fCount, fAmount)
    SELECT r.fCreateTime::date, r.fOperID, count(*), sum(r.fAmount)
    FROM T_C_ConsRecord r WHERE r.fCreateTime >= b AND r.fCreateTime < e + 1 AND r.fRecType = 1
    GROUP BY 1, 2;
END $$;

-- System totals of one day; advances SUM_SYS_DAY.
CREATE FUNCTION SP_REBUILD_SUM_SYS_DAY(date varchar) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  day date := kirv_parse_day($1);
BEGIN
  DELETE FROM T_C_SUM_SYS_DAY WHERE fDate = day;
  INSERT INTO T_C_SUM_SYS_DAY (fDate, fCount, fAmount)
    SELECT day, count(*), COALESCE(sum(r.fAmount), 0)
    FROM T_C_ConsRecord r WHERE r.fCreateTime >= day AND r.fCreateTime < day + 1 AND r.fRecType = 1;
  PERFORM kirv_advance_sum_mark('SUM_SYS_DAY', day);
END $$;
