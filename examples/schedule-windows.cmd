@rem Every night at 03:15, remove report exports older than 14 days under D:\Reports.
@rem Starts in test mode: the report goes to D:\Logs\oldsweep.log. Remove /nodel once the
@rem log lists only what should go. Run from an elevated prompt.
schtasks /create /tn "oldsweep reports" /sc daily /st 03:15 /ru SYSTEM /f ^
  /tr "cmd /c C:\Tools\oldsweep\oldsweep.exe D:\Reports *.csv 14 /s /nodel >> D:\Logs\oldsweep.log"
