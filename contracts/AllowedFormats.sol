// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

/// The file formats a release may be uploaded in. Administrators allow names
/// and retire them; a retired name never comes back. Names compare without
/// regard to ASCII case, so "flac" cannot sit beside "FLAC".
abstract contract AllowedFormats {
    uint256 public constant MAX_FORMAT_NAME = 64;

    string[] private allowed;
    string[] private retired;
    // Folded name => position in `allowed` plus one (0: not allowed).
    mapping(bytes32 => uint256) private allowedAt;
    mapping(bytes32 => bool) private retiredKey;

    event FormatAllowed(string name);
    event FormatRetired(string name);

    /// Reverts unless the caller may change the list.
    function requireFormatAdmin() internal view virtual;

    function allowFormat(string calldata name) external {
        requireFormatAdmin();
        bytes32 key = checkedKey(name);
        require(allowedAt[key] == 0, "format already allowed");
        require(!retiredKey[key], "format was retired");
        allowed.push(name);
        allowedAt[key] = allowed.length;
        emit FormatAllowed(name);
    }

    function retireFormat(string calldata name) external {
        requireFormatAdmin();
        bytes32 key = foldedKey(bytes(name));
        uint256 pos = allowedAt[key];
        require(pos != 0, "format not allowed");
        string memory kept = allowed[pos - 1];
        // Shift the rest down: the list keeps the order it was allowed in.
        for (uint256 i = pos; i < allowed.length; i++) {
            allowed[i - 1] = allowed[i];
            allowedAt[foldedKey(bytes(allowed[i]))] = i;
        }
        allowed.pop();
        delete allowedAt[key];
        retiredKey[key] = true;
        retired.push(kept);
        emit FormatRetired(kept);
    }

    function allowedFormats() external view returns (string[] memory) {
        return allowed;
    }

    function retiredFormats() external view returns (string[] memory) {
        return retired;
    }

    function isAllowedFormat(string calldata name) external view returns (bool) {
        return allowedAt[foldedKey(bytes(name))] != 0;
    }

    /// The key of a new name, after the rules a name must meet.
    function checkedKey(string calldata name) private pure returns (bytes32) {
        bytes memory b = bytes(name);
        require(b.length != 0, "format name is empty");
        require(b[0] != 0x20 && b[b.length - 1] != 0x20, "format name has surrounding spaces");
        // Characters, not bytes: every UTF-8 byte but a continuation byte starts one.
        uint256 chars = 0;
        for (uint256 i = 0; i < b.length; i++) {
            if (uint8(b[i]) & 0xC0 != 0x80) chars++;
        }
        require(chars <= MAX_FORMAT_NAME, "format name is too long");
        return foldedKey(b);
    }

    function foldedKey(bytes memory b) private pure returns (bytes32) {
        bytes memory folded = new bytes(b.length);
        for (uint256 i = 0; i < b.length; i++) {
            bytes1 c = b[i];
            folded[i] = (c >= 0x41 && c <= 0x5A) ? bytes1(uint8(c) + 32) : c;
        }
        return keccak256(folded);
    }
}
