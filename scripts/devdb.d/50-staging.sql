-- The staging tables and their two stage procedures as the card system's
-- terminals and its online components really meet them: the components that
-- fill the staging tables leave NULLs and odd values in any column but the
-- key, and a stage procedure never fails on a record it does not like. It
-- refuses the record with a non-zero code and moves it to the error table,
-- so that one bad record cannot stop every later batch of its stage. Loaded
-- after the schema and the other procedures.
--
-- Codes in ret: 0 done; 1 no such staging record; 2 unknown card;
-- 3 duplicate record (same record key booked or staged, or the key already
-- waiting in stage 3); 4 a value missing or out of range (record type,
-- amount, purse code, card); 5 the card's account has no purse of that code.

ALTER TABLE T_C_middle_Step1
  ALTER COLUMN fFlowType DROP NOT NULL, ALTER COLUMN fRecType DROP NOT NULL,
  ALTER COLUMN fPosID DROP NOT NULL, ALTER COLUMN fAmount DROP NOT NULL,
  ALTER COLUMN fDiscount DROP NOT NULL, ALTER COLUMN fSourceID DROP NOT NULL,
  ALTER COLUMN fTaskID DROP NOT NULL, ALTER COLUMN fOperID DROP NOT NULL,
  ALTER COLUMN fFee1 DROP NOT NULL, ALTER COLUMN fFee2 DROP NOT NULL,
  ALTER COLUMN fFee3 DROP NOT NULL, ALTER COLUMN fFee4 DROP NOT NULL,
  ALTER COLUMN fOffTranNo DROP NOT NULL, ALTER COLUMN fPosTranNo DROP NOT NULL,
  ALTER COLUMN fPosOffTranNo DROP NOT NULL, ALTER COLUMN fOldMoney DROP NOT NULL,
  ALTER COLUMN fBalance DROP NOT NULL, ALTER COLUMN fLimitCountEnabled DROP NOT NULL,
  ALTER COLUMN fIsRepeatWater DROP NOT NULL, ALTER COLUMN fIsPendingConsRec DROP NOT NULL,
  ALTER COLUMN fPurseCode DROP NOT NULL;

ALTER TABLE T_C_middle_Step2
  ALTER COLUMN fFlowType DROP NOT NULL, ALTER COLUMN fRecType DROP NOT NULL,
  ALTER COLUMN fPosID DROP NOT NULL, ALTER COLUMN fAmount DROP NOT NULL,
  ALTER COLUMN fDiscount DROP NOT NULL, ALTER COLUMN fSourceID DROP NOT NULL,
  ALTER COLUMN fTaskID DROP NOT NULL, ALTER COLUMN fOperID DROP NOT NULL,
  ALTER COLUMN fFee1 DROP NOT NULL, ALTER COLUMN fFee2 DROP NOT NULL,
  ALTER COLUMN fFee3 DROP NOT NULL, ALTER COLUMN fFee4 DROP NOT NULL,
  ALTER COLUMN fOffTranNo DROP NOT NULL, ALTER COLUMN fPosTranNo DROP NOT NULL,
  ALTER COLUMN fPosOffTranNo DROP NOT NULL, ALTER COLUMN fOldMoney DROP NOT NULL,
  ALTER COLUMN fBalance DROP NOT NULL, ALTER COLUMN fLimitCountEnabled DROP NOT NULL,
  ALTER COLUMN fPurseCode DROP NOT NULL;

-- Stage 2 looks for a record key already waiting in stage 3 once per record.
CREATE INDEX IF NOT EXISTS t_c_middle_step2_reckey ON T_C_middle_Step2 (ffRecKey);

-- The values a record needs to be booked: a card, a record type of 1
-- (consumption) or 2 (put-right), an amount that is not negative, a purse
-- code of the card system. 0 when they are all present and sound, else 4.
CREATE OR REPLACE FUNCTION kirv_staging_values_fault(card varchar, rectype integer, amount numeric,
                                                     pursecode smallint) RETURNS integer
LANGUAGE sql STABLE AS $$
  SELECT CASE
    WHEN card IS NULL OR btrim(card) = '' THEN 4
    WHEN rectype IS NULL OR rectype NOT IN (1, 2) THEN 4
    WHEN amount IS NULL OR amount < 0 THEN 4
    WHEN pursecode IS NULL OR NOT EXISTS (SELECT 1 FROM T_B_PurseCode c WHERE c.fPurseCode = pursecode) THEN 4
    ELSE 0
  END;
$$;

-- Stage 2: checks the record and passes it on to stage 3.
CREATE OR REPLACE FUNCTION UP_InsertOnLineRecord_Step2(keyid bigint, INOUT ret integer) LANGUAGE plpgsql AS $$
DECLARE
  rec T_C_middle_Step1%ROWTYPE;
  fault integer;
BEGIN
  SELECT * INTO rec FROM T_C_middle_Step1 WHERE fKeyID = keyid FOR UPDATE;
  IF NOT FOUND THEN
    ret := 1;
    RETURN;
  END IF;
  fault := kirv_staging_values_fault(rec.fUserCardID, rec.fRecType, rec.fAmount, rec.fPurseCode);
  IF fault <> 0 THEN
    ret := kirv_refuse_staging(2, keyid, fault);
    RETURN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM T_B_Cards c WHERE c.fSerialNo = rec.fUserCardID) THEN
    ret := kirv_refuse_staging(2, keyid, 2);
    RETURN;
  END IF;
  IF rec.ffRecKey IS NULL
     OR EXISTS (SELECT 1 FROM T_C_ConsRecord c WHERE c.ffRecKey = rec.ffRecKey)
     OR EXISTS (SELECT 1 FROM T_C_middle_Step2 s WHERE s.ffRecKey = rec.ffRecKey OR s.fKeyID = rec.fKeyID) THEN
    ret := kirv_refuse_staging(2, keyid, 3);
    RETURN;
  END IF;
  INSERT INTO T_C_middle_Step2 (fKeyID, fFlowType, fRecType, fUserCardID, fPosID, fCreateTime, fRecvTime,
      fAmount, fDiscount, fSourceID, fTaskID, fOperID, fFee1, fFee2, fFee3, fFee4, fOffTranNo, fPosTranNo,
      fPosOffTranNo, ffRecKey, ffExternalOrder, fOldMoney, fBalance, fStationID, fMealID, fAccountID,
      fLimitCountEnabled, fPurseCode)
    VALUES (rec.fKeyID, rec.fFlowType, rec.fRecType, rec.fUserCardID, rec.fPosID, rec.fCreateTime,
      rec.fRecvTime, rec.fAmount, rec.fDiscount, rec.fSourceID, rec.fTaskID, rec.fOperID, rec.fFee1,
      rec.fFee2, rec.fFee3, rec.fFee4, rec.fOffTranNo, rec.fPosTranNo, rec.fPosOffTranNo, rec.ffRecKey,
      rec.ffExternalOrder, rec.fOldMoney, rec.fBalance, rec.fStationID, rec.fMealID, rec.fAccountID,
      rec.fLimitCountEnabled, rec.fPurseCode);
  DELETE FROM T_C_middle_Step1 WHERE fKeyID = keyid;
  ret := 0;
END $$;

-- Stage 3: books the record (consumption record, purse balance and counter)
-- and removes it from staging.
CREATE OR REPLACE FUNCTION UP_InsertOnLineRecord_Step3(keyid bigint, INOUT ret integer) LANGUAGE plpgsql AS $$
DECLARE
  rec T_C_middle_Step2%ROWTYPE;
  account varchar(20);
  fault integer;
  signed_amount numeric(18,4);
  balance numeric(18,4);
BEGIN
  SELECT * INTO rec FROM T_C_middle_Step2 WHERE fKeyID = keyid FOR UPDATE;
  IF NOT FOUND THEN
    ret := 1;
    RETURN;
  END IF;
  fault := kirv_staging_values_fault(rec.fUserCardID, rec.fRecType, rec.fAmount, rec.fPurseCode);
  IF fault <> 0 THEN
    ret := kirv_refuse_staging(3, keyid, fault);
    RETURN;
  END IF;
  SELECT c.fAccountID INTO account FROM T_B_Cards c WHERE c.fSerialNo = rec.fUserCardID
    ORDER BY c.fSerialID LIMIT 1;
  IF account IS NULL THEN
    ret := kirv_refuse_staging(3, keyid, 2);
    RETURN;
  END IF;
  IF rec.ffRecKey IS NULL OR EXISTS (SELECT 1 FROM T_C_ConsRecord c WHERE c.ffRecKey = rec.ffRecKey) THEN
    ret := kirv_refuse_staging(3, keyid, 3);
    RETURN;
  END IF;
  signed_amount := CASE WHEN rec.fRecType = 2 THEN -rec.fAmount ELSE rec.fAmount END;
  UPDATE T_B_Purses SET fBalance = fBalance - signed_amount, fTransNo = fTransNo + 1
    WHERE fAccountID = account AND fPurseCode = rec.fPurseCode
    RETURNING fBalance INTO balance;
  IF NOT FOUND THEN
    ret := kirv_refuse_staging(3, keyid, 5);
    RETURN;
  END IF;
  INSERT INTO T_C_ConsRecord (fKeyID, fAccountID, fPurseCode, fUserCardID, fPosID, fOperID, fCreateTime,
      fMealID, fFlowType, fRecType, fAmount, fBalance, ffRecKey)
    VALUES (rec.fKeyID, account, rec.fPurseCode, rec.fUserCardID, COALESCE(rec.fPosID, 0),
      COALESCE(rec.fOperID, 0), COALESCE(rec.fCreateTime, localtimestamp),
      CASE WHEN rec.fMealID ~ '^[1-8]$' THEN rec.fMealID::smallint ELSE 1 END,
      COALESCE(rec.fFlowType, 1), rec.fRecType, rec.fAmount, COALESCE(rec.fBalance, balance), rec.ffRecKey);
  DELETE FROM T_C_middle_Step2 WHERE fKeyID = keyid;
  ret := 0;
END $$;
