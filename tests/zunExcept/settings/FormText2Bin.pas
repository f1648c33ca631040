{ Reference converter for the form-stream generator's test: text form in, binary form out. }
program FormText2Bin;
{$mode objfpc}{$H+}
uses Classes, SysUtils;
var
  src, dst: TFileStream;
begin
  src := TFileStream.Create(ParamStr(1), fmOpenRead);
  dst := TFileStream.Create(ParamStr(2), fmCreate);
  try
    ObjectTextToBinary(src, dst);
  finally
    dst.Free;
    src.Free;
  end;
end.
