-- The history tables for PostgreSQL with the two large ones range-partitioned: jobs by JOB_NUMBER,
-- requests by SUBMIT_TIME (docs/SCALE.md: when to use it, and how to move a history into it).
-- The columns and names are those of postgresql.sql; the differences a partition key brings:
--   - a unique index must hold the partition key, so REQUEST_ID is not a primary key here (the
--     product gives each request one id); it has an index of its own for the lookups and deletes
--     by id, and the pair (SUBMIT_TIME, REQUEST_ID) the pages' index as in postgresql.sql; a
--     request without a SUBMIT_TIME lands in the default partition;
--   - every partition gets the parent's indexes.
-- Partitions are made ahead of the numbers and times that will arrive (a range of job numbers, a
-- month of requests), e.g.
--   CREATE TABLE AgentSS0_12JOBHISTORY_p0001 PARTITION OF AgentSS0_12JOBHISTORY
--       FOR VALUES FROM (0) TO (10000000);
--   CREATE TABLE AgentSS0_12REQUESTHISTORY_2027_01 PARTITION OF AgentSS0_12REQUESTHISTORY
--       FOR VALUES FROM ('2027-01-01') TO ('2027-02-01');
-- and old ones are dropped whole by retention. The default partitions catch what arrives beyond
-- the last one, so that no record is refused; keep them empty (a partition added over rows in the
-- default one must move them).
CREATE TABLE IF NOT EXISTS AgentSS0_12JOBHISTORY (
    JOB_NUMBER          BIGINT NOT NULL PRIMARY KEY,
    JDName              VARCHAR(64),
    RequestLabel        VARCHAR(64),
    Transaction_Number  INTEGER,
    LastError           VARCHAR(255),
    StartTime           TIMESTAMP,
    EndTime             TIMESTAMP,
    REQUEST_ID          VARCHAR(64),
    UserName            VARCHAR(64),
    HostName            VARCHAR(64),
    ExitCode            INTEGER,
    Message             VARCHAR(1024)
) PARTITION BY RANGE (JOB_NUMBER);
CREATE INDEX IF NOT EXISTS AgentSS0_12JOBHISTORY_StartTime ON AgentSS0_12JOBHISTORY (StartTime);
-- A request's jobs (the job filter on REQUEST_ID) are found by this index, not by a scan.
CREATE INDEX IF NOT EXISTS AgentSS0_12JOBHISTORY_RequestId ON AgentSS0_12JOBHISTORY (REQUEST_ID);
CREATE TABLE IF NOT EXISTS AgentSS0_12JOBHISTORY_default PARTITION OF AgentSS0_12JOBHISTORY DEFAULT;

CREATE TABLE IF NOT EXISTS AgentSS0_12REQUESTHISTORY (
    SUBMIT_TIME         TIMESTAMP,
    REQUEST_ID          VARCHAR(64) NOT NULL,
    JDName              VARCHAR(64),
    Request_Label       VARCHAR(64),
    UserName            VARCHAR(64),
    Priority            INTEGER,
    Status              VARCHAR(32),
    JOB_NUMBER          BIGINT,
    LastError           VARCHAR(255)
) PARTITION BY RANGE (SUBMIT_TIME);
CREATE INDEX IF NOT EXISTS AgentSS0_12REQUESTHISTORY_SubmitTimeId
    ON AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID);
CREATE INDEX IF NOT EXISTS AgentSS0_12REQUESTHISTORY_Id ON AgentSS0_12REQUESTHISTORY (REQUEST_ID);
CREATE TABLE IF NOT EXISTS AgentSS0_12REQUESTHISTORY_default
    PARTITION OF AgentSS0_12REQUESTHISTORY DEFAULT;

CREATE TABLE IF NOT EXISTS AgentSS0_12APP_REPORT_FIELD (
    JOB_NUMBER          BIGINT NOT NULL,
    FIELD_NAME          VARCHAR(64),
    FIELD_VALUE         VARCHAR(255)
);
CREATE INDEX IF NOT EXISTS AgentSS0_12APP_REPORT_FIELD_Job ON AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER);
