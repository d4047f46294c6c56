-- The deterministic data generator: kirv_generate(n, day) fills an empty
-- database with n accounts and everything around them, dated from `day` (the
-- data's "today": history and staging dates count back from it). The same n
-- and day give the same rows on any date, so the counts a test asserts follow
-- from the data alone; scripts/devdb passes one fixed day and the tests set
-- the service clock on it. Without a day, the server's date.
--
-- Awkward cases on purpose:
--   * purse codes 1, 2 and 5 are defined; purses of code 3 exist without a
--     definition; every 13th account's purse 2 is disabled (no totals row);
--   * every 50th account has a second card of a non-main card type;
--   * every 97th account is in state 3, every 89th in state 4 (inactive);
--   * every 113th account has no card; person type 5 has no consumption group;
--   * names are Chinese; account 7's name holds a quote (O'Brien-like text);
--   * staging holds records with an unknown card and with a duplicate key.
CREATE FUNCTION kirv_generate(n integer, day date DEFAULT current_date) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  today date := day;
BEGIN
  INSERT INTO T_B_ManType VALUES
    (1, '教职工', 1, 3, 50, 6, 150, 30, 700, 120, 3000, 1200, 36000),
    (2, '学生',   2, 3, 30, 5, 100, 25, 500, 100, 2000, 1000, 24000),
    (3, '临时人员', 3, 2, 20, 4, 60, 20, 300, 60, 1000, 600, 12000),
    (4, '访客',   3, 1, 20, 2, 40, 10, 200, 30, 600, 300, 6000),
    (5, '外包',   NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

  INSERT INTO T_B_CardType VALUES (1, '主卡', true, 1), (2, '副卡', false, 1), (3, '临时卡', false, 1);

  INSERT INTO T_B_PurseCode VALUES
    (1, '现金钱包', 1, 1, true, 1, true, 0, true, 29, 500, 5000),
    (2, '补助钱包', 2, 2, true, 1, true, 0, false, 33, 200, 2000),
    (5, '次数钱包', 3, 1, false, 1, false, 0, false, 41, 0, 0);

  INSERT INTO T_B_Employee (fAccountID, fName, fIDCard, fEmployeeCode, fCard_State, fDept, fId_TypeId,
                            fMobilePhoneCode, fPassword, fHaveKhWater)
  SELECT lpad(i::text, 8, '0'),
         CASE WHEN i = 7 THEN 'O''Brien 欧文'
              ELSE (ARRAY['张','王','李','赵','刘','陈','杨','黄','周','吴','徐','孙','马','朱','胡','郭','何','高','林','罗'])[1 + i % 20]
                || (ARRAY['伟','芳','娜','敏','静','丽','强','磊','军','洋','勇','艳','杰','娟','涛','明','超','秀英','华','平'])[1 + (i / 20) % 20]
                || CASE WHEN i % 3 = 0 THEN '' ELSE (ARRAY['一','二','三','四','五','六','七','八','九'])[1 + (i / 400) % 9] END
         END,
         '1101011990' || lpad((i % 100000000)::text, 8, '0'),
         'E' || lpad(i::text, 7, '0'),
         CASE WHEN i % 97 = 0 THEN 3 WHEN i % 89 = 0 THEN 4 ELSE 1 END,
         'D' || lpad((i % 50)::text, 3, '0'),
         1 + i % 5,
         '138' || lpad((i % 100000000)::text, 8, '0'),
         md5('pw' || i),
         i % 2
  FROM generate_series(1, n) AS i;

  -- One main card per account (none for every 113th), and a second card of
  -- a non-main type for every 50th.
  INSERT INTO T_B_Cards (fSerialID, fSerialNo, fAccountID, fCardTypeID, fCardTransNo, fCardState,
                         fCardBatchID, fCreateDate, fLimitDate, fDeleteDate, fCardDeposit)
  SELECT 'C' || lpad(i::text, 9, '0'), upper(lpad(to_hex(268435456 + i), 8, '0')), lpad(i::text, 8, '0'),
         1, i % 1000, 1, 1 + i % 3, timestamp '2024-01-01' + (i % 365) * interval '1 day',
         timestamp '2030-12-31', NULL::timestamp, CASE WHEN i % 4 = 0 THEN 10 ELSE 0 END
  FROM generate_series(1, n) AS i WHERE i % 113 <> 0
  UNION ALL
  SELECT 'D' || lpad(i::text, 9, '0'), upper(lpad(to_hex(536870912 + i), 8, '0')), lpad(i::text, 8, '0'),
         2, 0, 1, 9, timestamp '2025-06-01', timestamp '2030-12-31', NULL, 0
  FROM generate_series(1, n) AS i WHERE i % 50 = 0 AND i % 113 <> 0;

  INSERT INTO T_B_Purses (fPurseID, fAccountID, fPurseCode, fCreateDate, fLimitDate, fEnabled, fBalance, fTransNo)
  SELECT lpad(i::text, 8, '0') || lpad(code::text, 2, '0'), lpad(i::text, 8, '0'), code,
         timestamp '2024-01-01', timestamp '2030-12-31',
         NOT (code = 2 AND i % 13 = 0),
         round(((i::bigint * 7919 + code * 104729) % 1000000) / 10000.0 * 3, 4),
         (i + code) % 500
  FROM generate_series(1, n) AS i
  CROSS JOIN LATERAL (VALUES (1), (2), (3), (5)) AS c(code)
  WHERE code = 1 OR (code = 2 AND i % 3 = 0) OR (code = 3 AND i % 7 = 0) OR (code = 5 AND i % 11 = 0);

  -- History: three consumptions per carded account (today, within the week,
  -- within the year) and a put-right today for every 17th.
  INSERT INTO T_C_ConsRecord (fKeyID, fAccountID, fPurseCode, fUserCardID, fPosID, fOperID, fCreateTime,
                              fMealID, fFlowType, fRecType, fAmount, fBalance, ffRecKey)
  SELECT NULL, lpad(i::text, 8, '0'), 1, upper(lpad(to_hex(268435456 + i), 8, '0')),
         1 + i % 40, 1 + i % 5,
         (today - (CASE j WHEN 1 THEN 0 WHEN 2 THEN i % 7 WHEN 3 THEN i % 300 ELSE 0 END))
           + ((7 + (i + j) % 13) * interval '1 hour') + ((i % 60) * interval '1 minute'),
         1 + (i + j) % 8, 1, CASE WHEN j = 4 THEN 2 ELSE 1 END,
         ((i + j) % 50 + 1) * 0.5, 0, 'H' || i || '-' || j
  FROM generate_series(1, n) AS i
  CROSS JOIN generate_series(1, 4) AS j
  WHERE i % 113 <> 0 AND (j < 4 OR i % 17 = 0);

  -- Operator summaries of the past: the first day of use is 60 days back.
  INSERT INTO T_C_SUM_OPER (fDate, fOperID, fCount, fAmount)
  SELECT today - d, o, 10 + d % 7, (10 + d % 7) * 5
  FROM generate_series(3, 60) AS d CROSS JOIN generate_series(1, 5) AS o;

  INSERT INTO T_B_SysParam VALUES
    ('SUM_EMP_DAY', to_char(today - 3, 'YYYY-MM-DD')),
    ('SUM_SYS_DAY', to_char(today - 3, 'YYYY-MM-DD'));

  -- Staging: a tenth of the accounts (at least 20, at most 1000) waiting for
  -- stage 2, and a few for stage 3, with the awkward records among them.
  INSERT INTO T_C_middle_Step1 (fFlowType, fRecType, fUserCardID, fPosID, fCreateTime, fRecvTime, fAmount,
      fDiscount, fSourceID, fTaskID, fOperID, fOffTranNo, fPosTranNo, fPosOffTranNo, ffRecKey, ffExternalOrder,
      fOldMoney, fBalance, fStationID, fMealID, fAccountID, fLimitCountEnabled, fIsRepeatWater, fIsPendingConsRec)
  SELECT 1, 1,
         CASE WHEN k % 37 = 5 THEN 'FFFFFFF0' ELSE upper(lpad(to_hex(268435456 + a), 8, '0')) END,
         1 + k % 40, today + interval '11 hours' + k * interval '1 second', today + interval '11 hours' + k * interval '1 second',
         (k % 20 + 1) * 0.75, 1, 1, 0, 1 + k % 5, k, k, 0,
         CASE WHEN k % 41 = 7 THEN 'H' || a || '-1' ELSE 'S1-' || k END,
         'EXT  ' || k, 100, 100 - (k % 20 + 1) * 0.75, '01', (1 + k % 8)::text, lpad(a::text, 8, '0'),
         k % 2 = 0, 0, 0
  FROM generate_series(1, greatest(20, least(1000, n / 10))) AS k
  CROSS JOIN LATERAL (SELECT 1 + (k * 37) % greatest(n, 1) AS a) AS acc
  WHERE a % 113 <> 0;

  INSERT INTO T_C_middle_Step2 (fKeyID, fFlowType, fRecType, fUserCardID, fPosID, fCreateTime, fRecvTime,
      fAmount, fDiscount, fOperID, ffRecKey, ffExternalOrder, fOldMoney, fBalance, fStationID, fMealID,
      fAccountID, fLimitCountEnabled)
  SELECT nextval('t_c_middle_step2_key'), 1, 1,
         CASE WHEN k = 3 THEN 'FFFFFFF1' ELSE upper(lpad(to_hex(268435456 + a), 8, '0')) END,
         2, today + interval '12 hours', today + interval '12 hours', 2.5, 1, 1,
         'S2-' || k, NULL, 50, 47.5, '02', '2', lpad(a::text, 8, '0'), true
  FROM generate_series(1, 10) AS k
  CROSS JOIN LATERAL (SELECT 1 + (k * 53) % greatest(n, 1) AS a) AS acc
  WHERE a % 113 <> 0;
END $$;
