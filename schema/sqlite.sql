-- The three history tables for SQLite (through the SQLite3 ODBC driver).
-- Times are local time, stored as 'YYYY-MM-DD HH:MM:SS'; the TIMESTAMP declared type makes the
-- driver describe them as SQL_TYPE_TIMESTAMP.
CREATE TABLE IF NOT EXISTS AgentSS0_12JOBHISTORY (
    JOB_NUMBER          INTEGER NOT NULL PRIMARY KEY,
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
);
CREATE INDEX IF NOT EXISTS AgentSS0_12JOBHISTORY_StartTime ON AgentSS0_12JOBHISTORY (StartTime);
-- A request's jobs (the job filter on REQUEST_ID) are found by this index, not by a scan.
CREATE INDEX IF NOT EXISTS AgentSS0_12JOBHISTORY_RequestId ON AgentSS0_12JOBHISTORY (REQUEST_ID);
-- Summaries count a time range by status, application and hour; with every column they read in
-- the index, a day of a big history is read from the index alone.
CREATE INDEX IF NOT EXISTS AgentSS0_12JOBHISTORY_StartSummary
    ON AgentSS0_12JOBHISTORY (StartTime, JDName, LastError, EndTime);

CREATE TABLE IF NOT EXISTS AgentSS0_12REQUESTHISTORY (
    SUBMIT_TIME         TIMESTAMP,
    REQUEST_ID          VARCHAR(64) NOT NULL PRIMARY KEY,
    JDName              VARCHAR(64),
    Request_Label       VARCHAR(64),
    UserName            VARCHAR(64),
    Priority            INTEGER,
    Status              VARCHAR(32),
    JOB_NUMBER          INTEGER,
    LastError           VARCHAR(255)
);
-- Request pages are ordered and bounded by the pair (SUBMIT_TIME, REQUEST_ID): one index serves
-- both, and the count and time range too.
CREATE INDEX IF NOT EXISTS AgentSS0_12REQUESTHISTORY_SubmitTimeId
    ON AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, REQUEST_ID);
CREATE INDEX IF NOT EXISTS AgentSS0_12REQUESTHISTORY_SubmitSummary
    ON AgentSS0_12REQUESTHISTORY (SUBMIT_TIME, Status, JDName, LastError);

CREATE TABLE IF NOT EXISTS AgentSS0_12APP_REPORT_FIELD (
    JOB_NUMBER          INTEGER NOT NULL,
    FIELD_NAME          VARCHAR(64),
    FIELD_VALUE         VARCHAR(255)
);
CREATE INDEX IF NOT EXISTS AgentSS0_12APP_REPORT_FIELD_Job ON AgentSS0_12APP_REPORT_FIELD (JOB_NUMBER);
