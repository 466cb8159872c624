using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using Xunit;

namespace Tavro.Tests
{
    // Every P/Invoke declaration against the export table (.def: names and
    // 32-bit stdcall decorations Name@N) and the header (each argument's C
    // type), so that a signed type for an unsigned one, a missing argument or
    // a wrong calling convention fails here.
    public class DeclarationTests
    {
        public static TheoryData<string, string, string> Editions => new()
        {
            { "Tavro.TavroDllNative", "src/tavro_dll/tavro_dll.def", "include/tavro_dll.h" },
            { "Tavro.TavroNative", "src/legacy/tavro.def", "include/tavro.h" },
        };

        internal static string SourceDir()
        {
            for (var dir = new DirectoryInfo(AppContext.BaseDirectory); dir != null; dir = dir.Parent)
                if (File.Exists(Path.Combine(dir.FullName, "src", "tavro_dll", "tavro_dll.def"))) return dir.FullName;
            throw new InvalidOperationException("the source tree is not above " + AppContext.BaseDirectory);
        }

        private static MethodInfo[] Declarations(string type) =>
            typeof(TavroLibrary).Assembly.GetType(type, true)!
                .GetMethods(BindingFlags.Static | BindingFlags.NonPublic | BindingFlags.Public)
                .Where(m => m.GetCustomAttribute<DllImportAttribute>() != null)
                .ToArray();

        private static Dictionary<string, int> Decorations(string def) =>
            File.ReadLines(Path.Combine(SourceDir(), def))
                .Select(line => Regex.Match(line, @"^\s+(\w+)@(\d+)"))
                .Where(m => m.Success)
                .ToDictionary(m => m.Groups[1].Value, m => int.Parse(m.Groups[2].Value));

        // name -> (result type, argument types), from the header.
        private static Dictionary<string, (string result, string[] args)> Prototypes(string header)
        {
            string text = File.ReadAllText(Path.Combine(SourceDir(), header));
            var found = new Dictionary<string, (string, string[])>();
            foreach (Match m in Regex.Matches(text, @"TAVRO_API\s+([\w\s\*]+?)\s+TAVRO_CALL\s+(\w+)\s*\(([^)]*)\)\s*;"))
            {
                string[] args = m.Groups[3].Value.Trim() == "void"
                    ? Array.Empty<string>()
                    : m.Groups[3].Value.Split(',').Select(a => Regex.Replace(a.Trim(), @"\s*\w+$", "").Replace(" *", "*")).ToArray();
                found[m.Groups[2].Value] = (m.Groups[1].Value.Trim(), args);
            }
            return found;
        }

        private static int Size32(Type t)
        {
            // pointer-sized, and pointers are 4 bytes in 32-bit code
            if (t.IsByRef || t.IsPointer || t == typeof(IntPtr) || t == typeof(UIntPtr)) return 4;
            int size = Marshal.SizeOf(t);
            return (size + 3) / 4 * 4;  // stdcall pushes at least 4 bytes an argument
        }

        // The .NET types a C type may be declared as.
        private static bool Matches(string c, ParameterInfo p)
        {
            Type t = p.ParameterType;
            return c switch
            {
                "uint32_t" => t == typeof(uint),
                "int" => t == typeof(int),
                "uint8_t" => t == typeof(byte),
                "uint16_t" => t == typeof(ushort),
                "uint32_t*" => t == typeof(uint*) || (t == typeof(uint).MakeByRefType() && p.IsOut),
                "const uint32_t*" => t == typeof(uint*),
                "int32_t*" => t == typeof(int*),
                "const void*" or "const uint8_t*" or "char*" => t == typeof(byte*),
                // a buffer, or a handle of the platform's (the cancel event)
                "void*" => t == typeof(byte*) || t == typeof(void*),
                "TAVRO_MODULE" => t == typeof(IntPtr),
                "TAVRO_MODULE*" => t == typeof(IntPtr).MakeByRefType() && p.IsOut,
                "TAVRO_QUEUE" => t == typeof(IntPtr),
                "TAVRO_QUEUE*" => t == typeof(IntPtr).MakeByRefType() && p.IsOut,
                "uintptr_t" => t == typeof(UIntPtr),
                "TAVRO_COMPLETION*" => t == typeof(TavroCompletion*),
                "TAVRO_TOUCH*" => t == typeof(TavroTouch*),
                // read and written by the library: ref, never out
                "TAVRO_TOUCH_STREAM*" => t == typeof(TavroTouchStream*) || (t == typeof(TavroTouchStream).MakeByRefType() && !p.IsOut),
                _ => false,
            };
        }

        private static bool ResultMatches(string c, Type t) => c switch
        {
            "uint32_t" => t == typeof(uint),
            "int" => t == typeof(int),
            "uint8_t" => t == typeof(byte),
            _ => false,
        };

        // (field, C type, array length or 0) of the header's typedef struct name.
        private static (string field, string type, int length)[] HeaderStructure(string name)
        {
            string text = File.ReadAllText(Path.Combine(SourceDir(), "include/tavro_dll.h"));
            Match body = Regex.Match(text, @"typedef struct " + name + @" \{([^}]*)\} " + name + ";");
            Assert.True(body.Success, name);
            string fields = Regex.Replace(body.Groups[1].Value, @"/\*.*?\*/", "", RegexOptions.Singleline);
            return Regex.Matches(fields, @"(\w+)\s+(\w+)(?:\[(\d+)\])?;").Cast<Match>()
                .Select(m => (m.Groups[2].Value, m.Groups[1].Value, m.Groups[3].Success ? int.Parse(m.Groups[3].Value) : 0))
                .ToArray();
        }

        private static Type FieldType(string c) => c switch
        {
            "int32_t" => typeof(int),
            "uint32_t" => typeof(uint),
            "uintptr_t" => typeof(UIntPtr),
            "TAVRO_MODULE" => typeof(IntPtr),
            _ => throw new InvalidOperationException("no .NET type for " + c),
        };

        public static TheoryData<string, Type> Structures => new()
        {
            { "TAVRO_TOUCH", typeof(TavroTouch) },
            { "TAVRO_TOUCH_STREAM", typeof(TavroTouchStream) },
            { "TAVRO_COMPLETION", typeof(TavroCompletion) },
        };

        // Field by field in the header's order, with the C layout: names (in
        // .NET case), element types, array lengths, offsets and the size.
        [Theory]
        [MemberData(nameof(Structures))]
        public void EveryStructureHasTheHeadersFields(string name, Type type)
        {
            Assert.True(type.IsLayoutSequential, name);
            FieldInfo[] fields = type.GetFields(BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic)
                .OrderBy(f => (int)Marshal.OffsetOf(type, f.Name)).ToArray();
            (string field, string ctype, int length)[] header = HeaderStructure(name);
            Assert.Equal(header.Select(h => h.field.ToLowerInvariant()), fields.Select(f => f.Name.ToLowerInvariant()));
            int offset = 0;
            for (int i = 0; i < fields.Length; ++i)
            {
                FixedBufferAttribute? fixedBuffer = fields[i].GetCustomAttribute<FixedBufferAttribute>();
                Type element = fixedBuffer?.ElementType ?? fields[i].FieldType;
                int length = fixedBuffer?.Length ?? 0;
                Assert.Equal((FieldType(header[i].ctype), header[i].length), (element, length));
                Assert.Equal(offset, (int)Marshal.OffsetOf(type, fields[i].Name));
                offset += Marshal.SizeOf(element) * Math.Max(length, 1);
            }
            Assert.Equal(offset, Marshal.SizeOf(type));
        }

        // IntPtr fits TAVRO_MODULE and TAVRO_QUEUE in both architectures only
        // while they are pointers.
        [Fact]
        public void HandlesArePointersInTheHeader()
        {
            string text = File.ReadAllText(Path.Combine(SourceDir(), "include/tavro_dll.h"));
            Assert.Matches(@"typedef struct \w+\* TAVRO_MODULE;", text);
            Assert.Matches(@"typedef struct \w+\* TAVRO_QUEUE;", text);
        }

        [Theory]
        [MemberData(nameof(Editions))]
        public void EveryExportIsDeclaredOnceWithItsDecoration(string type, string def, string header)
        {
            MethodInfo[] declared = Declarations(type);
            Dictionary<string, int> decorations = Decorations(def);
            Assert.Equal(decorations.Keys.OrderBy(n => n), declared.Select(m => m.Name).OrderBy(n => n));
            Assert.Equal(Prototypes(header).Keys.OrderBy(n => n), decorations.Keys.OrderBy(n => n));
            foreach (MethodInfo m in declared)
            {
                int bytes = m.GetParameters().Sum(p => Size32(p.ParameterType));
                Assert.True(decorations[m.Name] == bytes, $"{m.Name}: {bytes} bytes of arguments, the export takes {decorations[m.Name]}");
            }
        }

        [Theory]
        [MemberData(nameof(Editions))]
        public void EveryArgumentHasTheHeadersType(string type, string def, string header)
        {
            _ = def;
            Dictionary<string, (string result, string[] args)> prototypes = Prototypes(header);
            foreach (MethodInfo m in Declarations(type))
            {
                (string result, string[] args) = prototypes[m.Name];
                Assert.True(ResultMatches(result, m.ReturnType), $"{m.Name} returns {m.ReturnType}, the header {result}");
                ParameterInfo[] ps = m.GetParameters();
                Assert.Equal(args.Length, ps.Length);
                for (int i = 0; i < ps.Length; ++i)
                    Assert.True(Matches(args[i], ps[i]), $"{m.Name} argument {i}: {ps[i].ParameterType}, the header {args[i]}");
            }
        }

        [Theory]
        [MemberData(nameof(Editions))]
        public void EveryDeclarationIsStdcallAndKeepsTheLastError(string type, string def, string header)
        {
            _ = def;
            _ = header;
            foreach (MethodInfo m in Declarations(type))
            {
                DllImportAttribute a = m.GetCustomAttribute<DllImportAttribute>()!;
                Assert.True(a.CallingConvention is CallingConvention.Winapi or CallingConvention.StdCall, m.Name);
                Assert.True(a.SetLastError, m.Name);
                Assert.True(a.ExactSpelling, m.Name);
                Assert.Equal(type.EndsWith("TavroDllNative") ? "tavro_dll" : "tavro", a.Value);
            }
        }
    }
}
