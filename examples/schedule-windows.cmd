@rem Every night at 03:15, remove report exports older than 14 days under D:\Reports.
@rem Run from an elevated prompt ("Run as administrator"): /ru SYSTEM needs one.
@rem Starts in test mode: the report goes to D:\Logs\oldsweep.log, and every line of it ends
@rem with "** TESTMODE - nothing deleted **". Once the log lists only what should go, run this
@rem again without /nodel; /f replaces the task. A mistyped switch (/nodle) is ignored, and that
@rem run removes. Quote a path with blanks inside /tr as \"C:\Program Files\oldsweep\oldsweep.exe\".
schtasks /create /tn "oldsweep reports" /sc daily /st 03:15 /ru SYSTEM /f ^
  /tr "cmd /c C:\Tools\oldsweep\oldsweep.exe D:\Reports *.csv 14 /s /nodel >> D:\Logs\oldsweep.log"
