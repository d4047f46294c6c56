-- Tables of the development card database: the columns the service reads,
-- in PostgreSQL types standing for the card system's (money numeric(18,4),
-- dates timestamp, flags boolean, rver the account row's 8-byte row version).
-- Names are unquoted, so PostgreSQL keeps them lower case; the service looks
-- columns up without regard to case.

CREATE SEQUENCE kirv_rver_seq;

-- The 8-byte row version: eight big-endian bytes that grow with every write,
-- as the card system's rowversion column does.
CREATE FUNCTION kirv_set_rver() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.rver := int8send(nextval('kirv_rver_seq'));
  RETURN NEW;
END $$;

CREATE TABLE T_B_ManType (
  fId_TypeId        integer PRIMARY KEY,
  fTypeName         varchar(50) NOT NULL,
  fCons_Group       integer,               -- NULL: no consumption group
  fMealCountLimit   integer NOT NULL DEFAULT 0,
  fMealAmountLimit  numeric(18,4) NOT NULL DEFAULT 0,
  fDayCountLimit    integer NOT NULL DEFAULT 0,
  fDayAmountLimit   numeric(18,4) NOT NULL DEFAULT 0,
  fWeekCountLimit   integer NOT NULL DEFAULT 0,
  fWeekAmountLimit  numeric(18,4) NOT NULL DEFAULT 0,
  fMonthCountLimit  integer NOT NULL DEFAULT 0,
  fMonthAmountLimit numeric(18,4) NOT NULL DEFAULT 0,
  fYearCountLimit   integer NOT NULL DEFAULT 0,
  fYearAmountLimit  numeric(18,4) NOT NULL DEFAULT 0
);

-- Accounts. There is deliberately no fSerialNo here: the card filter inside
-- the card statement's sub-select binds to the outer T_B_Cards row.
CREATE TABLE T_B_Employee (
  fAccountID       varchar(20) PRIMARY KEY,
  fName            varchar(50) NOT NULL DEFAULT '',
  fIDCard          varchar(30),
  fEmployeeCode    varchar(30),
  fCard_State      smallint NOT NULL DEFAULT 1,  -- 3 and 4: inactive
  fDept            varchar(30),
  fId_TypeId       integer,
  fMobilePhoneCode varchar(20),
  fPassword        varchar(64),
  fHaveKhWater     integer NOT NULL DEFAULT 0,
  rver             bytea
);
CREATE TRIGGER t_b_employee_rver BEFORE INSERT OR UPDATE ON T_B_Employee
  FOR EACH ROW EXECUTE FUNCTION kirv_set_rver();
CREATE INDEX t_b_employee_state ON T_B_Employee (fCard_State);

CREATE TABLE T_B_CardType (
  fCardTypeID   smallint PRIMARY KEY,
  fCardTypeName varchar(50) NOT NULL,
  fIsMainCard   boolean NOT NULL DEFAULT false,
  fState        integer NOT NULL DEFAULT 1
);

-- Cards. The serial number is not unique on purpose: the loaders must
-- notice a serial number used twice.
CREATE TABLE T_B_Cards (
  fSerialID    varchar(20) PRIMARY KEY,
  fSerialNo    varchar(20) NOT NULL,
  fAccountID   varchar(20),
  fCardTypeID  smallint,
  fCardTransNo integer NOT NULL DEFAULT 0,
  fCardState   integer NOT NULL DEFAULT 1,
  fCardBatchID integer NOT NULL DEFAULT 0,
  fCreateDate  timestamp,
  fLimitDate   timestamp,
  fDeleteDate  timestamp,
  fCardDeposit numeric(18,4) NOT NULL DEFAULT 0
);
CREATE INDEX t_b_cards_serialno ON T_B_Cards (fSerialNo);
CREATE INDEX t_b_cards_account ON T_B_Cards (fAccountID);

CREATE TABLE T_B_PurseCode (
  fPurseCode       smallint PRIMARY KEY,
  fPurseName       varchar(50) NOT NULL,
  fPurseType       smallint NOT NULL DEFAULT 0,
  fRechargeType    smallint NOT NULL DEFAULT 0,
  fOnLine          boolean NOT NULL DEFAULT true,
  fState           smallint NOT NULL DEFAULT 1,
  fLimitEnabled    boolean NOT NULL DEFAULT false,
  fBottomLine      numeric(18,4) NOT NULL DEFAULT 0,
  fIsMain          boolean NOT NULL DEFAULT false,
  fM1Addr          smallint NOT NULL DEFAULT 0,
  fDayLimitMoney   numeric(18,4) NOT NULL DEFAULT 0,
  fUpperLimitMoney numeric(18,4) NOT NULL DEFAULT 0
);

CREATE TABLE T_B_Purses (
  fPurseID    varchar(24) PRIMARY KEY,  -- account id and the code as two digits
  fAccountID  varchar(20) NOT NULL,
  fPurseCode  smallint NOT NULL,
  fCreateDate timestamp,
  fLimitDate  timestamp,
  fEnabled    boolean NOT NULL DEFAULT true,
  fBalance    numeric(18,4) NOT NULL DEFAULT 0,
  fTransNo    integer NOT NULL DEFAULT 0
);
CREATE INDEX t_b_purses_account ON T_B_Purses (fAccountID, fPurseCode);

-- Booked consumption records. fRecType 1 is a consumption, 2 a put-right
-- (a correction booked back to the purse).
CREATE TABLE T_C_ConsRecord (
  fRecID      bigserial PRIMARY KEY,
  fKeyID      bigint,
  fAccountID  varchar(20) NOT NULL,
  fPurseCode  smallint NOT NULL DEFAULT 1,
  fUserCardID varchar(20),
  fPosID      integer NOT NULL DEFAULT 0,
  fOperID     integer NOT NULL DEFAULT 0,
  fCreateTime timestamp NOT NULL,
  fMealID     smallint NOT NULL DEFAULT 1,
  fFlowType   integer NOT NULL DEFAULT 1,
  fRecType    integer NOT NULL DEFAULT 1,
  fAmount     numeric(18,4) NOT NULL DEFAULT 0,
  fBalance    numeric(18,4) NOT NULL DEFAULT 0,
  ffRecKey    varchar(64) NOT NULL UNIQUE
);
CREATE INDEX t_c_consrecord_time ON T_C_ConsRecord (fCreateTime);
CREATE INDEX t_c_consrecord_account ON T_C_ConsRecord (fAccountID, fPurseCode, fCreateTime);

-- Staging of online records: stage 1 done, waiting for stage 2.
CREATE TABLE T_C_middle_Step1 (
  fKeyID             bigserial PRIMARY KEY,
  fFlowType          integer NOT NULL DEFAULT 1,
  fRecType           integer NOT NULL DEFAULT 1,
  fUserCardID        varchar(20),
  fPosID             integer NOT NULL DEFAULT 0,
  fCreateTime        timestamp,
  fRecvTime          timestamp,
  fAmount            numeric(18,4) NOT NULL DEFAULT 0,
  fDiscount          numeric(18,4) NOT NULL DEFAULT 0,
  fSourceID          integer NOT NULL DEFAULT 0,
  fTaskID            integer NOT NULL DEFAULT 0,
  fOperID            integer NOT NULL DEFAULT 0,
  fFee1              numeric(18,4) NOT NULL DEFAULT 0,
  fFee2              numeric(18,4) NOT NULL DEFAULT 0,
  fFee3              numeric(18,4) NOT NULL DEFAULT 0,
  fFee4              numeric(18,4) NOT NULL DEFAULT 0,
  fOffTranNo         integer NOT NULL DEFAULT 0,
  fPosTranNo         integer NOT NULL DEFAULT 0,
  fPosOffTranNo      integer NOT NULL DEFAULT 0,
  ffRecKey           varchar(64),
  ffExternalOrder    varchar(64),
  fOldMoney          numeric(18,4) NOT NULL DEFAULT 0,
  fBalance           numeric(18,4) NOT NULL DEFAULT 0,
  fStationID         varchar(10),
  fMealID            varchar(4),
  fAccountID         varchar(20),
  fLimitCountEnabled boolean NOT NULL DEFAULT false,
  fIsRepeatWater     integer NOT NULL DEFAULT 0,
  fIsPendingConsRec  integer NOT NULL DEFAULT 0,
  fPurseCode         smallint NOT NULL DEFAULT 1
);

-- Staging: stage 2 done, waiting for stage 3 (keeps the record's key).
CREATE TABLE T_C_middle_Step2 (
  fKeyID             bigint PRIMARY KEY,
  fFlowType          integer NOT NULL DEFAULT 1,
  fRecType           integer NOT NULL DEFAULT 1,
  fUserCardID        varchar(20),
  fPosID             integer NOT NULL DEFAULT 0,
  fCreateTime        timestamp,
  fRecvTime          timestamp,
  fAmount            numeric(18,4) NOT NULL DEFAULT 0,
  fDiscount          numeric(18,4) NOT NULL DEFAULT 0,
  fSourceID          integer NOT NULL DEFAULT 0,
  fTaskID            integer NOT NULL DEFAULT 0,
  fOperID            integer NOT NULL DEFAULT 0,
  fFee1              numeric(18,4) NOT NULL DEFAULT 0,
  fFee2              numeric(18,4) NOT NULL DEFAULT 0,
  fFee3              numeric(18,4) NOT NULL DEFAULT 0,
  fFee4              numeric(18,4) NOT NULL DEFAULT 0,
  fOffTranNo         integer NOT NULL DEFAULT 0,
  fPosTranNo         integer NOT NULL DEFAULT 0,
  fPosOffTranNo      integer NOT NULL DEFAULT 0,
  ffRecKey           varchar(64),
  ffExternalOrder    varchar(64),
  fOldMoney          numeric(18,4) NOT NULL DEFAULT 0,
  fBalance           numeric(18,4) NOT NULL DEFAULT 0,
  fStationID         varchar(10),
  fMealID            varchar(4),
  fAccountID         varchar(20),
  fLimitCountEnabled boolean NOT NULL DEFAULT false,
  fPurseCode         smallint NOT NULL DEFAULT 1
);
CREATE SEQUENCE t_c_middle_step2_key START 1000000000;

-- Records a stage refused (unknown card, duplicate), with the stage and the
-- code it returned, so that refused records leave the staging tables.
CREATE TABLE T_C_middle_Error (
  fErrID      bigserial PRIMARY KEY,
  fStage      smallint NOT NULL,
  fRet        integer NOT NULL,
  fErrTime    timestamp NOT NULL DEFAULT localtimestamp,
  fKeyID      bigint,
  fUserCardID varchar(20),
  fAccountID  varchar(20),
  ffRecKey    varchar(64),
  fAmount     numeric(18,4),
  fCreateTime timestamp
);

-- Daily summaries the scheduled rebuild fills.
CREATE TABLE T_C_SUM_EMP_DAY (
  fDate      timestamp NOT NULL,
  fAccountID varchar(20) NOT NULL,
  fPurseCode smallint NOT NULL,
  fCount     integer NOT NULL,
  fAmount    numeric(18,4) NOT NULL,
  fBalance   numeric(18,4) NOT NULL,
  PRIMARY KEY (fDate, fAccountID, fPurseCode)
);
CREATE TABLE T_C_SUM_POS (
  fDate   timestamp NOT NULL,
  fPosID  integer NOT NULL,
  fCount  integer NOT NULL,
  fAmount numeric(18,4) NOT NULL,
  PRIMARY KEY (fDate, fPosID)
);
CREATE TABLE T_C_SUM_OPER (
  fDate   timestamp NOT NULL,
  fOperID integer NOT NULL,
  fCount  integer NOT NULL,
  fAmount numeric(18,4) NOT NULL,
  PRIMARY KEY (fDate, fOperID)
);
CREATE TABLE T_C_SUM_SYS_DAY (
  fDate   timestamp PRIMARY KEY,
  fCount  integer NOT NULL,
  fAmount numeric(18,4) NOT NULL
);

CREATE TABLE T_B_SysParam (
  fParamName  varchar(50) PRIMARY KEY,
  fParamValue varchar(200)
);
