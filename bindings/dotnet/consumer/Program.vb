' The package from Visual Basic (consumer_test.sh): its names need no
' brackets there (ModuleInfo, not the keyword Module), and ids are UInteger.
Imports Tavro

' The package is for Windows: said once for the whole program (CA1416).
<Assembly: System.Runtime.Versioning.SupportedOSPlatform("windows")>

Module Program
    Function Main() As Integer
        Dim tavro As TavroLibrary = TavroLibrary.Current
        Dim attached = tavro.GetAttachedModules()
        If attached.Count = 0 Then
            Console.WriteLine("no module attached")
            Return 0
        End If
        Dim id As UInteger = attached(0).Id
        Using c As ModuleConnection = tavro.Open(id)
            c.Write(New Byte() {0}, 0, 1, TimeSpan.FromSeconds(1))
            Dim buffer(63) As Byte
            Dim n As Integer = c.Read(buffer, 0, buffer.Length, TimeSpan.FromMilliseconds(50))
            Console.WriteLine(Touch.Decode(buffer, 0, n))
        End Using
        Console.WriteLine(Rgb565.FromRgb(255, 128, 0).ToString("X4"))
        Return 0
    End Function
End Module
