// A small products database for the tests: an installation tree in a scratch directory with
// "config/prods/prods.db" holding a few brands, products, issuer codes and known BIN ranges.
//
//   institution 5: issuer "010" -> brand 2 product 10 (credit, type 1 subtype 0, service code 2)
//                  issuer "077" -> brand 184 product 20 (private label, created by user,
//                                  temporary; brand created by user; no service code)
//                  issuer "099" -> brand 2 product 99 (no Produto row)
//   institution 21: issuer "010" -> brand 184 product 20
//   known BINs: 123456000-123456999 -> brand 2 product 12 (same type as product 10, code 10122)
//               654321000-654321999 -> brand 2 product 11 (another type/subtype)
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "nv_test_support.h"

namespace prodstest {

inline const char kSchema[] =
    "CREATE TABLE Bandeira(Id_Bandeira INTEGER PRIMARY KEY, Criado_pelo_usuario INTEGER);"
    "CREATE TABLE Tipo_Subtipo_Prod(Id_TipoSubTipo INTEGER PRIMARY KEY, Id_Tipo INTEGER, Id_Subtipo INTEGER);"
    "CREATE TABLE Produto(Id_Bandeira INTEGER, Id_Produto INTEGER, Id_TipoSubTipo INTEGER, Nome TEXT,"
    " criado_pelo_usuario INTEGER, temporario INTEGER, PrivateLabel INTEGER, PRIMARY KEY(Id_Bandeira, Id_Produto));"
    "CREATE TABLE IF_ISSUER_COD_PROD(IF_Tarvo INTEGER, Issuer_vevo TEXT, Id_bandeira INTEGER, Id_produto INTEGER);"
    "CREATE TABLE BINS_CONHECIDOS(Id_bandeira INTEGER, Id_produto INTEGER, Bin_inferior TEXT, Bin_superior TEXT);"
    "CREATE TABLE CODPROD_SERVICO1(Id_bandeira INTEGER, id_produto INTEGER, Cod_Produto_Servico1 INTEGER);"
    "CREATE TABLE BIN(Id_Bandeira INTEGER, Id_Produto INTEGER, Bin_inferior TEXT, Bin_superior TEXT,"
    " PRIMARY KEY(Bin_inferior, Bin_superior));"
    "CREATE TABLE IF_BIN(Id_bandeira INTEGER, Id_produto INTEGER, Bin_inferior TEXT, Bin_superior TEXT,"
    " IF_Tarvo INTEGER, PRIMARY KEY(Bin_inferior, Bin_superior, IF_Tarvo));"
    "CREATE TABLE EMPRESA_IF_BIN(Id_bandeira INTEGER, Id_produto INTEGER, Bin_inferior TEXT, Bin_superior TEXT,"
    " IF_Tarvo INTEGER, Cod_Empresa TEXT, PRIMARY KEY(Bin_inferior, Bin_superior, IF_Tarvo, Cod_Empresa));"
    "CREATE TABLE BANDEIRA_TRABALHA_GRUPO(Id_Bandeira INTEGER, IF_Tarvo INTEGER, habilitado INTEGER);"
    "CREATE TABLE GRUPO_IF_HAB(IF_Tarvo INTEGER, HabilitaPorBandeira INTEGER);"
    "CREATE TABLE PATCH(Id INTEGER);";

inline const char kData[] =
    "INSERT INTO Bandeira VALUES(2, 0), (184, 1);"
    "INSERT INTO Tipo_Subtipo_Prod VALUES(1, 1, 0), (2, 2, 3), (3, 3, 1);"
    "INSERT INTO Produto VALUES(2, 10, 1, 'Credito Dois', 0, 0, 0), (2, 11, 3, 'Outro Tipo', 0, 0, 0),"
    " (2, 12, 1, 'Credito Premium', 0, 0, 0), (184, 20, 2, 'Cartao da Loja', 1, 1, 1);"
    "INSERT INTO IF_ISSUER_COD_PROD VALUES(5, '010', 2, 10), (5, '077', 184, 20), (5, '099', 2, 99),"
    " (21, '010', 184, 20);"
    "INSERT INTO BINS_CONHECIDOS VALUES(2, 12, '123456000', '123456999'), (2, 11, '654321000', '654321999');"
    "INSERT INTO CODPROD_SERVICO1 VALUES(2, 10, 2), (2, 12, 10122);"
    "INSERT INTO PATCH VALUES(2);";

// Creates <base>/config/prods/prods.db with the schema and data above; true when done.
inline bool MakeProductsDatabase(const std::string& base)
{
    std::string dir = base + "/config";
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
    dir += "/prods";
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2((dir + "/prods.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) == SQLITE_OK &&
              sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, kData, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Runs a query on its own connection; the rows as "a,b;" texts, or "rc=<n>".
inline std::string Query(const std::string& base, const char* sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2((base + "/config/prods/prods.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "rc=open";
    }
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            out += (i ? "," : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        out += ";";
        rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rc == SQLITE_DONE ? out : "rc=" + std::to_string(rc);
}

}  // namespace prodstest
